#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace orvane::test {

// The built `orvane bridge` as a child process with pipes on all three
// standard streams and some variables of its environment replaced.
class BridgeProcess {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    explicit BridgeProcess(const Environment& overrides);
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    void send(const std::string& line);
    // The next line of standard output, without its line break.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    // Closes standard input and waits for the exit; the exit status, -1 on a signal.
    int finish(std::chrono::milliseconds limit);
    // Everything written to standard error (complete once finish() returned).
    std::string error_output();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string out_buffer_;
    std::string err_text_;
};

} // namespace orvane::test
