#include "tests/support/child_body.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// One fork at a time, each parent closing its end of the report pipe before
// the next fork: a child forked by another thread meanwhile would otherwise
// inherit that end, and the first parent would wait for its report until the
// other child ended (two racing children, each waiting on the other: a hang).
std::mutex& fork_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

std::string run_in_child(const std::function<std::string()>& body) {
    std::unique_lock forking(fork_mutex());
    int report[2];
    if (::pipe(report) != 0) return errno_text("pipe");
    const pid_t child = ::fork();
    if (child < 0) return errno_text("fork");
    if (child == 0) {
        forking.unlock();  // the child's own copy, held by its one thread
        ::close(report[0]);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("unexpected exception: ") + e.what();
        }
        write_all(report[1], result);
        ::_exit(0);
    }
    ::close(report[1]);
    forking.unlock();
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child process died";
    return result;
}

std::string other_user_unavailable() {
    if (::geteuid() != 0) return "needs root (to run as another user id)";
    return "";
}

std::string run_as_user(uid_t uid, const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (::setgroups(0, nullptr) != 0) return errno_text("setgroups");
        if (::setgid(uid) != 0) return errno_text("setgid");
        if (::setuid(uid) != 0) return errno_text("setuid");
        ::umask(022);
        return body();
    });
}

} // namespace orvane::test
