/*
 * Spawns a program on pipes and talks to it under deadlines, so that a stuck child fails a test
 * instead of hanging it. Standard output gathers in one buffer, filled both while writing and
 * while reading, and the line readers take from its front. Standard error is drained without
 * blocking during wait() and on request. A descriptor of -1 means closed throughout, and a stored
 * exit means the child has been reaped. Helpers at the end build the command line, a temporary
 * folder and an environment for such children.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace orvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Has no destructor: whoever creates one must close both ends or hand them on.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        // Close-on-exec keeps our ends out of the child; the copies made by dup2 lack the flag. A
        // child holding the write end of its own input would never see that input end.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
        read = fds[0], write = fds[1];
    }
};

// Resetting to -1 makes a second call harmless, where closing the old number again could hit a
// descriptor opened since.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// An overridden name is dropped from the inherited list before its new value is appended, so it
// occurs once: with APPDATA overridden, "APPDATA=/old" is cut at the '=' to "APPDATA", found and
// left out.
std::vector<std::string> environment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
    return env;
}

// The result points into `strings`, which must stay alive and unchanged while it is used. The null
// ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Clamped at 0 because poll() takes a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : end_grace_(options.end_grace) {
    // A test that writes to a child that has ended gets EPIPE, not death.
    ::signal(SIGPIPE, SIG_IGN);
    Pipe in, out, err;
    // With the only read end gone before the start, the child's first write to the pipe already
    // fails.
    if (options.stdout_unread) close_fd(out.read);
    // Both ends become -1, which skips the dup2 below and leaves drain_stderr() nothing to read.
    if (options.stderr_inherited || options.stderr_closed) close_fd(err.read), close_fd(err.write);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    using Input = ChildOptions::Input;
    if (options.input == Input::closed) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (options.input == Input::directory) {
        posix_spawn_file_actions_addopen(&actions, 0, "/", O_RDONLY | O_DIRECTORY, 0);
    } else {
        // The flag belongs to the open pipe, so the child's copy has it too.
        if (options.input == Input::nonblocking_pipe) ::fcntl(in.read, F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    }
    if (options.stdout_closed) posix_spawn_file_actions_addclose(&actions, 1);
    else posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    if (err.write >= 0) posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    if (options.stderr_closed) posix_spawn_file_actions_addclose(&actions, 2);
    // Ignored signals stay ignored across exec: the child gets SIGPIPE back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // The default set has no effect without this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment(options.env);
    auto arg_ptrs = pointers(args);
    auto env_ptrs = pointers(env);
    // Returns the error number instead of setting errno, hence strerror(rc) below.
    const int rc = ::posix_spawnp(&pid_, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // If we kept out.write or err.write open, reading would not reach end of output even after the
    // child ended.
    close_fd(in.read), close_fd(out.write), close_fd(err.write);
    in_ = in.write, out_ = out.read, err_ = err.read;
    ::fcntl(in_, F_SETFL, O_NONBLOCK);  // writes wait in poll(), with a deadline
    if (rc != 0) {
        // The destructor does not run when the constructor throws, so the pipes are closed here.
        close_fd(in_), close_fd(out_), close_fd(err_);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
}

ChildProcess::~ChildProcess() {
    if (!exit_ && end_grace_.count() > 0) {
        close_stdin();
        wait(end_grace_);
    }
    if (!exit_) {
        kill();
        // Reaps the killed child, which would otherwise remain a zombie.
        wait(std::chrono::seconds(5));
    }
    close_fd(in_), close_fd(out_), close_fd(err_);
}

// After false, part of `bytes` may already have been sent. Empty `bytes` give true even with the
// input closed.
bool ChildProcess::write(const std::string& bytes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
        pollfd p[2] = {{in_, POLLOUT, 0}, {out_, POLLIN, 0}};
        const int ready = ::poll(p, out_ >= 0 ? 2 : 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        if (p[1].revents) read_stdout_chunk();
        if (!p[0].revents) continue;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        const ssize_t n = ::write(in_, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 65536));
        // The pipe may lack room despite POLLOUT; poll again until the deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return done == bytes.size();
}

void ChildProcess::close_stdin() { close_fd(in_); }

void ChildProcess::close_stdout() { close_fd(out_); }

// Reads what is there, waiting until `deadline`; false at end of output or time.
bool ChildProcess::fill_stdout(Clock::time_point deadline) {
    if (out_ < 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
    read_stdout_chunk();
    return out_ >= 0;
}

// The descriptor is blocking, so call this only after poll() reported it ready.
void ChildProcess::read_stdout_chunk() {
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) out_buffer_.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) close_fd(out_);
}

// The buffer is searched before polling, so lines taken in by write() come back even after the
// output closed. An unfinished last line stays buffered: "a\nb" gives "a", then nothing, and
// read_to_end() returns "b".
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto lf = out_buffer_.find('\n');
        if (lf != std::string::npos) {
            std::string line = out_buffer_.substr(0, lf);
            out_buffer_.erase(0, lf + 1);
            return line;
        }
        if (!fill_stdout(deadline)) return std::nullopt;
    }
}

// One deadline covers all lines together; skipped lines are lost to later reads.
bool ChildProcess::skip_to_line(const std::string& wanted, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto line = read_line(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!line) return false;
        if (*line == wanted) return true;
    }
    return false;
}

std::optional<std::string> ChildProcess::read_to_end(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (fill_stdout(deadline)) {
    }
    // The text read so far stays in the buffer for a later call.
    if (out_ >= 0) return std::nullopt;  // still open: time ran out
    return std::exchange(out_buffer_, {});
}

// A child can be reaped only once, so the result is kept and later calls return it. Standard
// output is not read here: a child with more to write than the pipe holds must have it read first.
std::optional<ChildExit> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!exit_) {
        int status = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            ChildExit e;
            e.exited = WIFEXITED(status);
            // exit(3) gives true and 3; death by SIGKILL gives false and 9.
            e.code = e.exited ? WEXITSTATUS(status) : WTERMSIG(status);
            e.max_rss_kb = usage.ru_maxrss;
            const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
            e.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
            exit_ = e;
            break;
        }
        if (r < 0 && errno != EINTR) break;
        // Checked after wait4(), so a zero timeout still looks once.
        if (Clock::now() >= deadline) break;
        // Keeps a child from blocking on a full standard error pipe and never ending.
        drain_stderr();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    drain_stderr();
    return exit_;
}

void ChildProcess::kill() {
    // A reaped child's pid may belong to another process by now, and kill() with -1 would signal
    // every process we may signal.
    if (!exit_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

void ChildProcess::drain_stderr() {
    while (err_ >= 0) {
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return;
        char buf[4096];
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) {
            close_fd(err_);
            return;
        }
        err_text_.append(buf, static_cast<std::size_t>(n));
    }
}

const std::string& ChildProcess::stderr_text() {
    drain_stderr();
    return err_text_;
}

// The runner is split at whitespace with no regard to quotes: "nice -n 5" yields nice, -n, 5, the
// program, bridge.
std::vector<std::string> bridge_argv(const char* built) {
    std::vector<std::string> argv;
    if (const char* runner = std::getenv("ORVANE_TEST_RUNNER")) {
        std::istringstream words(runner);
        for (std::string word; words >> word;) argv.push_back(word);
    }
    const char* exe = std::getenv("ORVANE_TEST_EXE");
    // A variable set but empty counts as unset.
    argv.push_back(exe && *exe ? exe : built);
    argv.push_back("bridge");
    return argv;
}

PrivateDir::PrivateDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    // mkdtemp() writes the chosen name over the X's in place, so `pattern` then holds the real
    // path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::strerror(errno));
    path_ = pattern;
}

PrivateDir::~PrivateDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Passed as ChildOptions::env, both entries replace inherited ones.
std::map<std::string, std::string> no_reader_env(const std::string& private_dir) {
    return {{"PCSCLITE_CSOCK_NAME", private_dir + "/no-pcscd/pcscd.comm"}, {"APPDATA", private_dir}};
}

} // namespace orvane::test
