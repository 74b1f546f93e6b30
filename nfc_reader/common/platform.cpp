#include "nfc_reader/common/platform.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace orvane {

MissingStandardDescriptors claim_standard_descriptors() {
    MissingStandardDescriptors missing;
#ifndef _WIN32
    bool* flags[] = {&missing.input, &missing.output, &missing.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        *flags[fd] = true;
        // open() takes the lowest free descriptor: `fd` here, the lower ones being open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
#endif
    return missing;
}

void prepare_stdout_for_protocol() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void prepare_stdin_for_protocol() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#else
    // open() takes the lowest free descriptor: 0 here.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
#endif
}

std::size_t read_stdin(char* buffer, std::size_t size) {
#ifdef _WIN32
    const int got = _read(0, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
#else
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
        // Non-blocking input (set by the host): wait until there is something.
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, -1) < 0 && errno != EINTR) return 0;
        if (in.revents & POLLNVAL) return 0;
    }
#endif
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
#ifdef _WIN32
    constexpr Clock::duration kShortestSleep = std::chrono::milliseconds(1);
#else
    constexpr Clock::duration kShortestSleep = Clock::duration::zero();
#endif
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        std::this_thread::sleep_for(std::max(deadline - now, kShortestSleep));
    }
}

bool stdout_closed_by_reader() {
#ifdef _WIN32
    return false;  // a failed write still ends the mode
#else
    // A pipe whose reader is gone polls POLLERR, a socket shut for reading by
    // the peer POLLHUP, a closed descriptor POLLNVAL; a full pipe is none of them.
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
#endif
}

void set_environment_variable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

} // namespace orvane
