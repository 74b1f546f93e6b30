#pragma once

// A program under test, started with pipes on its standard input, output and
// error (POSIX only: the tests run on Linux).

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

struct ChildExit {
    bool exited = false;  // false: ended by a signal
    int code = -1;        // exit status, or the signal number
    long max_rss_kb = 0;
    double cpu_seconds = 0;  // user + system
};

struct ChildOptions {
    // Added to (or replacing in) the inherited environment.
    std::map<std::string, std::string> env;
    // Start with standard output a pipe that nobody reads.
    bool stdout_unread = false;
    // Start with no standard output at all (as `1>&-` does).
    bool stdout_closed = false;
    // What the child gets as standard input: our pipe (in non-blocking mode,
    // as some hosts hand it), no descriptor at all, or a directory.
    enum class Input { pipe, nonblocking_pipe, closed, directory };
    Input input = Input::pipe;
    // Standard error left as ours (shown with the test's output), not a pipe.
    bool stderr_inherited = false;
    // Start with no standard error at all (as `2>&-` does).
    bool stderr_closed = false;
    // On destruction: standard input closed first and this long given to end
    // by itself (a wrapper script then cleans up after its program) before the kill.
    std::chrono::milliseconds end_grace{0};
};

class ChildProcess {
public:
    // argv[0] without a slash is looked up in PATH.
    ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();  // kills a child still running (after its end_grace)

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False once the child no longer reads its input, or when `timeout` passed
    // first. Its output is taken in meanwhile, so that a child answering while
    // it reads never blocks us both.
    bool write(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void close_stdin();
    // Our end of its standard output closed: its writes fail from now on.
    void close_stdout();

    // The next output line without its LF, or nothing at end of output or
    // when `timeout` passed first.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Skips output lines up to one equal to `wanted`; false when none came in time.
    bool skip_to_line(const std::string& wanted, std::chrono::milliseconds timeout);
    // Everything up to the end of output (nothing when `timeout` passed first).
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout);

    // Waits for the end of the child; nothing when `timeout` passed first.
    std::optional<ChildExit> wait(std::chrono::milliseconds timeout);
    void kill();

    pid_t pid() const { return pid_; }

    // What the child wrote to standard error so far.
    const std::string& stderr_text();

private:
    bool fill_stdout(std::chrono::steady_clock::time_point deadline);
    void read_stdout_chunk();
    void drain_stderr();

    std::chrono::milliseconds end_grace_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_;
    std::string err_text_;
    std::optional<ChildExit> exit_;
};

// `orvane bridge` as the tests and benchmarks start it: ORVANE_TEST_EXE in place
// of the built program and the words of ORVANE_TEST_RUNNER before it (for
// example a wine wrapper), so the same cases run against another build.
std::vector<std::string> bridge_argv(const char* built);

// A fresh folder under the system's temporary folder, removed with its contents.
class PrivateDir {
public:
    PrivateDir();
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Environment under which the program finds no reader service: the PC/SC
// client library looks for pcscd at a path that does not exist, so a pcscd
// of this machine is never reached.
std::map<std::string, std::string> no_reader_env(const std::string& private_dir);

} // namespace orvane::test
