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

namespace {

// Forks a child running `body` and writing its text into a pipe; the pipe's
// read end is the parent's (-1 and `failure` when the fork failed).
pid_t start_child(const std::function<std::string()>& body, int& report_out, std::string& failure) {
    std::unique_lock forking(fork_mutex());
    int report[2];
    if (::pipe(report) != 0) {
        failure = errno_text("pipe");
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        failure = errno_text("fork");
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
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
    report_out = report[0];
    return child;
}

std::string finish_child(pid_t child, int report) {
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(report, buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    ::close(report);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child process died";
    return result;
}

std::function<std::string()> as_user(uid_t uid, const std::function<std::string()>& body) {
    return [uid, body]() -> std::string {
        if (::setgroups(0, nullptr) != 0) return errno_text("setgroups");
        if (::setgid(uid) != 0) return errno_text("setgid");
        if (::setuid(uid) != 0) return errno_text("setuid");
        ::umask(022);
        return body();
    };
}

} // namespace

std::string run_in_child(const std::function<std::string()>& body) {
    int report = -1;
    std::string failure;
    const pid_t child = start_child(body, report, failure);
    return child < 0 ? failure : finish_child(child, report);
}

ChildAsUser::ChildAsUser(uid_t uid, const std::function<std::string()>& body) {
    pid_ = start_child(as_user(uid, body), report_, result_);
}

std::string ChildAsUser::wait() {
    if (pid_ >= 0) {
        result_ = finish_child(pid_, report_);
        pid_ = -1;
    }
    return result_;
}

std::string other_user_unavailable() {
    if (::geteuid() != 0) return "needs root (to run as another user id)";
    return "";
}

std::string run_as_user(uid_t uid, const std::function<std::string()>& body) {
    return run_in_child(as_user(uid, body));
}

} // namespace orvane::test
