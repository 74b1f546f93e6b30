// Bridge line handling: whatever bytes a host sends, the bridge answers only
// protocol lines, each one message of the protocol, and stops writing once the
// host has gone.
//
// Input: one control byte (low 3 bits: lines the host takes before it closes
// its end, 7 = never; bit 3: the host closes its end while a SCAN waits), the
// reader's display name up to the first LF (it also scripts the reader's
// answers), then the host's input.
#include "fuzz/message_shapes.h"
#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/bridge/command_text.h"
#include "nfc_reader/uid.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using orvane::fuzz::Shape;

void require(bool ok) {
    if (!ok) std::abort();
}

// Answers every read at once: a UID, an error thrown with the name's bytes as
// its text, or (only when the host then leaves, so no SCAN waits) no card.
class ScriptedReader : public orvane::ReaderBackend {
public:
    ScriptedReader(std::string name, bool may_miss, int& closes)
        : name_(std::move(name)), may_miss_(may_miss), closes_(closes) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double) override {
        const std::uint8_t b =
            name_.empty() ? 0 : static_cast<std::uint8_t>(name_[reads_ % name_.size()]);
        ++reads_;
        if (b % 4 == 3) throw std::runtime_error(name_);
        if (b % 4 == 2 && may_miss_) return std::nullopt;
        std::vector<std::uint8_t> id;
        for (int i = 0; i <= b % 10; ++i) id.push_back(static_cast<std::uint8_t>(b + 37 * i));
        return orvane::uid_text(id);
    }
    void close() override { ++closes_; }
    std::string display_name() const override { return name_; }

private:
    std::string name_;
    bool may_miss_;
    int& closes_;
    std::size_t reads_ = 0;
};

bool is_valid_utf8(const std::string& s) {
    return orvane::sanitize_utf8(s) == s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const int host_takes = bytes[0] & 7;
    const bool leaves_while_waiting = (bytes[0] & 8) != 0;
    const auto eol = bytes.find('\n', 1);
    const std::string name = bytes.substr(1, eol == std::string::npos ? std::string::npos : eol - 1);
    std::istringstream host_input(eol == std::string::npos ? "" : bytes.substr(eol + 1));

    int closes = 0;
    orvane::NFCReaderManager manager({{orvane::ReaderKind::pcsc, [&] {
                                          return std::make_unique<ScriptedReader>(
                                              name, leaves_while_waiting, closes);
                                      }}});
    std::vector<std::string> lines;
    bool host_gone = false;
    const orvane::LineWriter write = [&](const std::string& line) {
        require(!host_gone);  // nothing is written after a failed write
        if (host_takes != 7 && static_cast<int>(lines.size()) >= host_takes) {
            host_gone = true;
            return false;
        }
        lines.push_back(line);
        return true;
    };
    orvane::BridgeOptions options;
    options.empty_read_pause = std::chrono::milliseconds(0);
    options.host_gone = [&] { return host_gone = leaves_while_waiting; };
    require(orvane::run_bridge(manager, host_input, write, options) == 0);
    require(closes == 1);

    std::size_t input_lines = 0;
    for (char c : host_input.str()) input_lines += c == '\n';
    require(lines.size() <= input_lines + 2);

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto shape = orvane::fuzz::protocol_shape(lines[i]);
        require(shape.has_value());
        if (i == 0) require(*shape == Shape::status);
        if (*shape == Shape::unknown_command) {
            const auto word = nlohmann::json::parse(lines[i])["unknown"].get<std::string>();
            for (char c : word) require(!(c >= 'a' && c <= 'z') && c != ' ' && c != '\t');
            require(word != "QUIT" && word != "STATUS" && word != "SCAN");
        }
    }
    if (!lines.empty() && is_valid_utf8(name))
        require(nlohmann::json::parse(lines[0])["reader"] == name);
    return 0;
}
