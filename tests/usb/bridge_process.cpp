/*
 * Runs the bridge as a child process and talks to it in lines over pipes. The constructor forks
 * and executes it; send() and read_line() then exchange lines, and finish() closes its input and
 * collects the exit status. A descriptor or process id of -1 means already released, which lets
 * the destructor clean up after any of these steps. Output read beyond one line is kept for the
 * next call.
 */
#include "tests/usb/bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace orvane::test {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Clamped at 0 because poll() takes a negative time-out as waiting for ever.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// This process's environment with `overrides` in place, built before fork():
// the child of a threaded process may only make async-signal-safe calls.
std::vector<std::string> child_environment(const BridgeProcess::Environment& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        // The "=" belongs to the comparison: an override of HOME replaces "HOME=/x" but leaves
        // "HOMEPAGE=y" alone.
        for (const auto& [name, value] : overrides) replaced |= text.rfind(name + "=", 0) == 0;
        if (!replaced) entries.push_back(text);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    return entries;
}

} // namespace

BridgeProcess::BridgeProcess(const Environment& overrides) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from holding the write end of its own input, which would hide
    // the end of file that finish() relies on. The copies made by dup2() do not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    const auto environment = child_environment(overrides);
    std::vector<char*> envp;
    // These pointers lead into `environment`, which must stay unchanged until execve().
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* const argv[] = {const_cast<char*>(ORVANE_EXE), const_cast<char*>("bridge"), nullptr};
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(ORVANE_EXE, argv, envp.data());
        // Reached when execve() fails. _exit() skips the exit handlers and stream buffers copied
        // from the parent; finish() then reports 127.
        _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

BridgeProcess::~BridgeProcess() {
    // finish() resets the id once the child is reaped, so a number the system may have reused is
    // never killed here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

void BridgeProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("write to the bridge failed");
}

std::optional<std::string> BridgeProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Buffered text comes first: if one read brings "a\nb\n", this call returns "a" and the
        // next returns "b" without touching the pipe. An unfinished line stays buffered after a
        // time-out.
        if (const auto end = out_buffer_.find('\n'); end != std::string::npos) {
            std::string line = out_buffer_.substr(0, end);
            out_buffer_.erase(0, end + 1);
            return line;
        }
        pollfd ready{out_, POLLIN, 0};
        if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
        char chunk[4096];
        const auto got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0) return std::nullopt;
        out_buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

int BridgeProcess::finish(std::chrono::milliseconds limit) {
    close_fd(in_);
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // waitpid() gives 0 while the child runs. On a time-out the result is -2 and the id is kept,
    // so the destructor still kills and reaps it.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) return -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string BridgeProcess::error_output() {
    // Without blocking: before the exit only what is already there.
    for (;;) {
        pollfd ready{err_, POLLIN, 0};
        // A closed pipe also counts as ready; the read then returns 0 and ends the loop.
        if (::poll(&ready, 1, 0) <= 0) break;
        char chunk[4096];
        const auto got = ::read(err_, chunk, sizeof chunk);
        if (got <= 0) break;
        err_text_.append(chunk, static_cast<std::size_t>(got));
    }
    return err_text_;
}

} // namespace orvane::test
