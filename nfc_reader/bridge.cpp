#include "nfc_reader/bridge.h"

#include "nfc_reader/command_text.h"
#include "nfc_reader/json_line.h"
#include "nfc_reader/platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace orvane {

namespace {

using nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr double kDefaultScanTimeout = 15.0;
// Longest line kept; the rest of a longer line is read and dropped.
constexpr std::size_t kMaxLineBytes = 4096;
// A read that comes back at once with nothing is repeated at most this often:
// an idle SCAN then costs next to no CPU (and PC/SC context rebuilds), while a
// card is still answered well within pcscd's own 400 ms card-detection poll.
constexpr auto kEmptyReadPeriod = std::chrono::milliseconds(50);

// Reads one line (LF-terminated; a final unterminated line counts), keeping at
// most kMaxLineBytes of it. False at end of input.
bool read_line(std::istream& in, std::string& line) {
    line.clear();
    std::streambuf* buf = in.rdbuf();
    bool any = false;
    for (;;) {
        const auto c = buf->sbumpc();
        if (c == std::char_traits<char>::eof()) {
            in.setstate(std::ios::eofbit);
            return any;
        }
        any = true;
        if (c == '\n') return true;
        if (line.size() < kMaxLineBytes) line += static_cast<char>(c);
    }
}

ordered_json status_message(const std::string& reader, const std::string& kind) {
    return ordered_json{{"type", "status"}, {"reader", reader}, {"readerType", kind}};
}

// Longer waits than this (about 31 years), and huge negative ones, would overflow the clock.
constexpr double kMaxScanTimeout = 1e9;

std::optional<std::string> scan(NFCReaderManager& manager, double timeout) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::clamp(timeout, 0.0, kMaxScanTimeout)));
    while (Clock::now() < deadline) {
        const auto before = Clock::now();
        auto uid = manager.read_card(1.0);
        if (uid && !uid->empty()) return uid;
        const auto wake = std::min(before + kEmptyReadPeriod, deadline);
        std::this_thread::sleep_until(wake);
    }
    return std::nullopt;
}

ordered_json scan_message(NFCReaderManager& manager, const std::vector<std::string>& words) {
    double timeout = kDefaultScanTimeout;
    if (words.size() > 1) {
        if (auto value = parse_decimal(words[1])) timeout = *value;
    }
    try {
        auto uid = scan(manager, timeout);
        return ordered_json{{"type", "scan"}, {"uid", uid ? ordered_json(*uid) : ordered_json()}};
    } catch (const std::exception& e) {
        return ordered_json{{"type", "scan"}, {"uid", nullptr}, {"error", e.what()}};
    } catch (...) {
        return ordered_json{{"type", "scan"}, {"uid", nullptr}, {"error", "unknown error"}};
    }
}

} // namespace

int run_bridge(NFCReaderManager& manager, std::istream& in, const LineWriter& write) {
    const auto send = [&](const ordered_json& message) { return write(json_line(message)); };

    ordered_json status = status_message("Nije detektiran", "none");
    bool host_present = true;
    try {
        manager.detect();
        status = status_message(manager.reader_name(), manager.reader_type());
    } catch (const std::exception& e) {
        host_present = send({{"type", "status"}, {"reader", "Greška"}, {"readerType", "error"},
                             {"error", e.what()}});
    }
    host_present = host_present && send(status);

    std::string raw;
    while (host_present && read_line(in, raw)) {
        const auto words = split_words(sanitize_utf8(raw));
        if (words.empty()) continue;
        const std::string command = to_upper_utf8(words[0]);
        if (command == "QUIT") break;
        if (command == "STATUS") {
            host_present = send(status);
        } else if (command == "SCAN") {
            host_present = send(scan_message(manager, words));
        } else {
            host_present = send({{"type", "error"}, {"unknown", command}});
        }
    }
    manager.close();
    return 0;
}

int _cli_bridge() {
    prepare_stdout_for_protocol();
    const std::string eol = line_break();
    const LineWriter write_stdout = [&eol](const std::string& line) {
        const std::string out = line + eol;
        return std::fwrite(out.data(), 1, out.size(), stdout) == out.size() &&
               std::fflush(stdout) == 0;
    };
    NFCReaderManager manager;
    return run_bridge(manager, std::cin, write_stdout);
}

} // namespace orvane
