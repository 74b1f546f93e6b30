// The platform calls on POSIX.
#include "nfc_reader/common/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace orvane {

const char* line_break() { return "\n"; }

MissingStandardDescriptors claim_standard_descriptors() {
    MissingStandardDescriptors missing;
    bool* flags[] = {&missing.input, &missing.output, &missing.error};
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        *flags[fd] = true;
        // open() takes the lowest free descriptor: `fd` here, the lower ones being open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    return missing;
}

void prepare_stdout_for_protocol() { std::signal(SIGPIPE, SIG_IGN); }

void prepare_stdin_for_protocol() {
    // open() takes the lowest free descriptor: 0 here.
    if (::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
}

std::size_t read_stdin(char* buffer, std::size_t size) {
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
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) std::this_thread::sleep_for(deadline - now);
}

bool stdout_closed_by_reader() {
    // A pipe whose reader is gone polls POLLERR, a socket shut for reading by
    // the peer POLLHUP, a closed descriptor POLLNVAL; a full pipe is none of them.
    pollfd out{STDOUT_FILENO, 0, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void set_environment_variable(const char* name, const char* value) { setenv(name, value, 1); }

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

} // namespace orvane
