#include "nfc_reader/bridge/bridge.h"

#include "nfc_reader/bridge/command_text.h"
#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/platform.h"
#include "nfc_reader/qt_messages.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <istream>
#include <streambuf>
#include <optional>
#include <thread>

namespace orvane {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kDefaultScanTimeout = 15.0;
// Longer waits than this (about 31 years), and huge negative ones, would overflow the clock.
constexpr double kMaxScanTimeout = 1e9;
// Longest part of a line kept; a command needs only its first two words.
constexpr std::size_t kMaxLineBytes = 4096;

ordered_json status_message(const std::string& reader, const std::string& kind) {
    return ordered_json{{"type", "status"}, {"reader", reader}, {"readerType", kind}};
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

double scan_timeout(const std::vector<std::string>& words) {
    if (words.size() > 1)
        if (auto value = parse_decimal(words[1])) return std::clamp(*value, 0.0, kMaxScanTimeout);
    return kDefaultScanTimeout;
}

struct ScanOutcome {
    std::optional<std::string> uid;
    bool host_gone = false;
};

// Reads with a 1 s time-out until a card answers or the time-out has passed.
// Between reads it waits for the card state to change where the backend can,
// else paces itself.
ScanOutcome wait_for_card(NFCReaderManager& manager, double timeout, const BridgeOptions& options) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout));
    while (Clock::now() < deadline) {
        const auto before = Clock::now();
        auto uid = manager.read_card(1.0);
        if (uid && !uid->empty()) return {std::move(uid)};
        if (!manager.wait_for_card_change(std::min(deadline, Clock::now() + options.longest_change_wait)))
            sleep_until(std::min(before + options.empty_read_pause, deadline));
        if (options.host_gone && options.host_gone()) return {std::nullopt, true};
    }
    return {};
}

// The scan message for one SCAN line; nothing when the host left meanwhile.
std::optional<ordered_json> scan_reply(NFCReaderManager& manager, const std::vector<std::string>& words,
                                       const BridgeOptions& options) {
    try {
        const ScanOutcome outcome = wait_for_card(manager, scan_timeout(words), options);
        if (outcome.host_gone) return std::nullopt;
        return ordered_json{{"type", "scan"}, {"uid", outcome.uid ? ordered_json(*outcome.uid) : ordered_json()}};
    } catch (...) {
        return ordered_json{{"type", "scan"}, {"uid", nullptr}, {"error", error_text(std::current_exception())}};
    }
}

// Standard input as a stream: any read error is the end of input, where the
// standard file stream would throw out of the loop.
class StdinBuffer final : public std::streambuf {
protected:
    int_type underflow() override {
        const std::size_t got = read_stdin(buffer_, sizeof buffer_);
        if (got == 0) return traits_type::eof();
        setg(buffer_, buffer_, buffer_ + got);
        return traits_type::to_int_type(buffer_[0]);
    }

private:
    char buffer_[65536];
};

} // namespace

int run_bridge(NFCReaderManager& manager, std::istream& in, const LineWriter& write,
               const BridgeOptions& options) {
    const auto send = [&](const ordered_json& message) { return write(json_line(message)); };

    bool host_present = true;
    try {
        manager.detect();
    } catch (...) {
        host_present = send({{"type", "status"}, {"reader", "Greška"}, {"readerType", "error"},
                             {"error", error_text(std::current_exception())}});
    }
    // A failed detection leaves the manager as it was: no reader detected.
    const ordered_json status = status_message(manager.reader_name(), manager.reader_type());
    host_present = host_present && send(status);

    std::string raw;
    while (host_present && read_bounded_line(in, raw, kMaxLineBytes)) {
        const auto words = split_words(sanitize_utf8(raw));
        if (words.empty()) continue;
        const std::string command = to_upper_utf8(words[0]);
        if (command == "QUIT") break;
        if (command == "STATUS") {
            host_present = send(status);
        } else if (command == "SCAN") {
            const auto reply = scan_reply(manager, words, options);
            host_present = reply && send(*reply);
        } else {
            host_present = send({{"type", "error"}, {"unknown", command}});
        }
    }
    manager.close();
    return 0;
}

int _cli_bridge(const std::string& pcsc_reader) {
    prepare_stdout_for_protocol();
    prepare_stdin_for_protocol();
    route_qt_messages_to_log();
    const std::string eol = line_break();
    const LineWriter write_stdout = [&eol](const std::string& line) {
        const std::string out = line + eol;
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    };
    BridgeOptions options;
    options.host_gone = stdout_closed_by_reader;
    NFCReaderManager manager(default_backends(pcsc_reader));
    StdinBuffer stdin_buffer;
    std::istream in(&stdin_buffer);
    return run_bridge(manager, in, write_stdout, options);
}

} // namespace orvane
