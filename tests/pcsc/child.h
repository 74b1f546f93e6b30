#pragma once

// A child process with pipes on its standard input and output, read line by
// line with a deadline. POSIX only, like the namespace the tests run in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::test {

// `orvane bridge` as the tests and benchmarks start it: ORVANE_TEST_EXE in place
// of the built program and the words of ORVANE_TEST_RUNNER before it (for
// example a wine wrapper), so the same cases run against another build.
inline std::vector<std::string> bridge_argv(const char* built) {
    std::vector<std::string> argv;
    if (const char* runner = std::getenv("ORVANE_TEST_RUNNER")) {
        std::istringstream words(runner);
        for (std::string word; words >> word;) argv.push_back(word);
    }
    const char* exe = std::getenv("ORVANE_TEST_EXE");
    argv.push_back(exe && *exe ? exe : built);
    argv.push_back("bridge");
    return argv;
}

class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            std::vector<char*> args;
            for (auto& arg : argv) args.push_back(arg.data());
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    ~Child() {
        if (to_ >= 0) ::close(to_);
        if (wait_exit(std::chrono::seconds(2)) < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }

    bool send(const std::string& line) {
        const std::string data = line + "\n";
        return ::write(to_, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    }

    // The next line (without its line break), or nothing by the deadline or at end of output.
    std::optional<std::string> line(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!text.empty() && text.back() == '\r') text.pop_back();
                return text;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd fd{from_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                return std::nullopt;
            }
            char chunk[4096];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Skips lines until one equals `wanted`; false when none came in time.
    bool expect(const std::string& wanted, std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const auto text = line(left);
            if (!text) return false;
            if (*text == wanted) return true;
        }
        return false;
    }

    pid_t pid() const { return pid_; }

    bool running() { return wait_exit(std::chrono::milliseconds(0)) < 0; }

private:
    // Exit status, or -1 while still running after `within`.
    int wait_exit(std::chrono::milliseconds within) {
        if (status_) return *status_;
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return *status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            ::usleep(10'000);
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

} // namespace orvane::test
