#include "setup/service/outbox.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "setup/service/durable_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace orvane {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Appends and rewrites of the outbox files in this process, one at a time;
// also guards the reports in flight below.
std::mutex& file_lock() {
    static std::mutex lock;
    return lock;
}

// One delivery round at a time, so that a round's rewrite knows the file was
// only appended to since it read it.
std::mutex& round_lock() {
    static std::mutex lock;
    return lock;
}

// Per settings folder: the live reports this process has written ahead and
// not yet settled, and whether it has taken in what an earlier run left.
struct InFlight {
    std::vector<std::string> lines;
    bool taken_in = false;
};
std::map<fs::path, InFlight>& in_flight() {
    static std::map<fs::path, InFlight> state;
    return state;
}

std::uintmax_t size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

// A file read one line at a time, each bounded: a longer line keeps only its
// first kMaxLine bytes. Counts the bytes it consumed and their checksum, so
// that a rewrite can tell whether the part it read is still there unchanged.
class LineReader {
public:
    LineReader(const fs::path& file, std::uintmax_t limit) : in_(file, std::ios::binary), limit_(limit) {}

    // The next line without its line break (nor a CR before it); false at the end.
    bool next(std::string& line, bool& cut) {
        line.clear();
        cut = false;
        bool any = false;
        for (;;) {
            if (pos_ == end_ && !fill()) return any;
            any = true;
            const char* start = buffer_.data() + pos_;
            const auto* brk = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            const std::size_t n = brk ? static_cast<std::size_t>(brk - start) : end_ - pos_;
            const std::size_t room = Outbox::kMaxLine - std::min(line.size(), Outbox::kMaxLine);
            if (n > room) cut = true;
            line.append(start, std::min(n, room));
            consume(start, n + (brk ? 1 : 0));
            if (brk) break;
        }
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    std::uintmax_t offset() const { return offset_; }
    std::uint64_t checksum() const { return checksum_; }
    // Windows replaces no file that is still open: done reading, let go of it.
    void close() { in_.close(); }

private:
    bool fill() {
        if (offset_ >= limit_ || !in_) return false;
        const auto want = static_cast<std::streamsize>(std::min<std::uintmax_t>(kChunk, limit_ - offset_));
        buffer_.resize(kChunk);
        in_.read(buffer_.data(), want);
        pos_ = 0;
        end_ = static_cast<std::size_t>(in_.gcount());
        return end_ > 0;
    }
    void consume(const char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)  // FNV-1a
            checksum_ = (checksum_ ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ULL;
        pos_ += n;
        offset_ += n;
    }

    std::ifstream in_;
    std::uintmax_t limit_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0, end_ = 0;
    std::uintmax_t offset_ = 0;
    std::uint64_t checksum_ = 0xcbf29ce484222325ULL;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

bool is_report(std::string_view line) {
    const auto value = parse_json(line);  // with the program's depth limit
    return value && value->is_object();
}

struct Shape {
    std::size_t lines = 0;        // line breaks, plus a cut-off last line
    bool ends_in_break = true;    // false after a cut-off last line
};

Shape shape_of(const fs::path& file) {
    Shape shape;
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(kChunk);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const auto end = buffer.begin() + in.gcount();
        shape.lines += static_cast<std::size_t>(std::count(buffer.begin(), end, '\n'));
        shape.ends_in_break = *(end - 1) == '\n';
    }
    if (!shape.ends_in_break) ++shape.lines;
    return shape;
}

// Appends whole lines to the outbox; a line cut off by a crash stays a line of
// its own, to be set aside. Under file_lock.
void append_lines(const fs::path& file, const std::string& lines, bool bounded) {
    const Shape shape = shape_of(file);
    if (bounded && shape.lines >= Outbox::kMaxReports) throw OutboxFull();
    append_to_file(file, shape.ends_in_break ? lines : "\n" + lines);
}

// The newest damaged lines of a round, at most kMaxSetAside bytes of them.
struct SetAside {
    std::string text;
    std::size_t lines = 0;
    std::size_t cut = 0;
    std::size_t dropped = 0;

    static constexpr std::size_t kSlack = 1 << 20;  // trimmed in steps, not on every line

    void add(std::string_view line, bool was_cut) {
        if (text.empty()) text.reserve(Outbox::kMaxSetAside + kSlack + Outbox::kMaxLine + 1);
        text.append(line).append("\n");
        ++lines;
        if (was_cut) ++cut;
        if (text.size() > Outbox::kMaxSetAside + kSlack) drop_oldest(text, Outbox::kMaxSetAside);
    }
    // Keeps the newest `keep` bytes or less of `lines`, from a line start.
    void drop_oldest(std::string& lines_text, std::uintmax_t keep) {
        if (lines_text.size() <= keep) return;
        std::size_t from = lines_text.size() - static_cast<std::size_t>(keep);
        if (from > 0 && lines_text[from - 1] != '\n') {
            const std::size_t brk = lines_text.find('\n', from);
            from = brk == std::string::npos ? lines_text.size() : brk + 1;
        }
        dropped += static_cast<std::size_t>(std::count(lines_text.begin(), lines_text.begin() + static_cast<std::ptrdiff_t>(from), '\n'));
        lines_text.erase(0, from);
    }
};

// Lines that start in the first `length` bytes of `file`.
std::size_t lines_within(const fs::path& file, std::uintmax_t length) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(kChunk);
    std::size_t lines = 0;
    while (length > 0) {
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(buffer.size(), length)));
        if (in.gcount() <= 0) break;
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + in.gcount(), '\n'));
        length -= static_cast<std::uintmax_t>(in.gcount());
    }
    return lines;
}

// Adds a round's damaged lines to the set-aside file, keeping it under
// kMaxSetAside by dropping its oldest lines. Under file_lock.
void keep_aside(const fs::path& file, SetAside& aside) {
    if (aside.text.empty()) return;
    aside.drop_oldest(aside.text, Outbox::kMaxSetAside);
    const std::uintmax_t existing = size_or_zero(file);
    if (existing + aside.text.size() <= Outbox::kMaxSetAside) {
        append_to_file(file, aside.text);
        return;
    }
    // The newest lines of the file that still fit, from a line start, then the new ones.
    std::string tail(static_cast<std::size_t>(Outbox::kMaxSetAside - aside.text.size()), '\0');
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(existing - tail.size()));
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    tail.resize(static_cast<std::size_t>(in.gcount()));
    in.close();  // Windows replaces no file that is still open
    const std::size_t first_break = tail.find('\n');  // before it: part of an older line
    const std::size_t start = first_break == std::string::npos ? tail.size() : first_break + 1;
    aside.dropped += lines_within(file, existing - tail.size() + start);
    std::string_view pieces[] = {std::string_view(tail).substr(start), aside.text, {}};
    std::size_t next = 0;
    replace_file_with(file, [&]() -> std::string_view {
        while (next < 2 && pieces[next].empty()) ++next;
        return pieces[next++];
    });
}

// Whether the first `length` bytes of `file` still have `checksum`.
bool unchanged(const fs::path& file, std::uintmax_t length, std::uint64_t checksum) {
    LineReader reader(file, length);
    std::string line;
    bool cut = false;
    while (reader.next(line, cut)) {}
    return reader.offset() == length && reader.checksum() == checksum;
}

// Replaces `file` by what follows its first `from` bytes (line breaks at the
// start skipped), streamed; removes it when nothing follows. Lines left.
std::size_t drop_front(const fs::path& file, std::uintmax_t from) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<char> buffer(kChunk);
    std::string_view piece;
    do {  // past the break that ended the last line sent
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        piece = std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
        piece.remove_prefix(std::min(piece.find_first_not_of("\r\n"), piece.size()));
    } while (piece.empty() && in.gcount() > 0);
    if (piece.empty()) {
        in.close();  // Windows removes or replaces no file that is still open
        fs::remove(file);
        return 0;
    }
    Shape shape;
    replace_file_with(file, [&, first = true]() mutable -> std::string_view {
        if (!first) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            piece = std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount()));
        }
        first = false;
        if (piece.empty()) {
            in.close();  // before the temporary is renamed over it
            if (!shape.ends_in_break) ++shape.lines;
            return piece;
        }
        shape.lines += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        shape.ends_in_break = piece.back() == '\n';
        return piece;
    });
    return shape.lines;
}

// The lines of the in-flight record of an earlier run, moved to the outbox. Under file_lock.
std::size_t take_in_locked(const fs::path& outbox, const fs::path& record) {
    if (!fs::exists(record)) return 0;
    std::string text;
    std::size_t count = 0;
    {  // closed before the removal: Windows removes no file that is still open
        LineReader reader(record, UINTMAX_MAX);
        std::string line;
        bool cut = false;
        while (reader.next(line, cut)) {
            if (blank(line)) continue;
            text.append(line).append("\n");
            ++count;
            if (text.size() >= kChunk) append_lines(outbox, text, false), text.clear();
        }
    }
    if (!text.empty()) append_lines(outbox, text, false);  // already accepted once: not refused as too many
    fs::remove(record);
    return count;
}

void rewrite_in_flight(const fs::path& record, const std::vector<std::string>& lines) {
    if (lines.empty()) {
        std::error_code ignored;  // left behind, it would only be sent once more
        fs::remove(record, ignored);
        return;
    }
    std::string text;
    for (const auto& line : lines) text.append(line).append("\n");
    replace_file(record, text);
}

std::optional<std::string> text_of(const nlohmann::ordered_json& report, const char* key) {
    auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

} // namespace

ReportOutcome classify_status(long status) {
    if (status >= 200 && status < 300) return ReportOutcome::accepted;
    if (status >= 400 && status < 500 && status != 408 && status != 429) return ReportOutcome::refused;
    return ReportOutcome::failed;
}

std::string masked_uid(std::string_view uid) {
    std::size_t colons = 0, from = uid.size();
    while (from > 0 && colons < 2) {
        --from;
        if (uid[from] == ':') ++colons;
    }
    if (colons < 2) return "…";  // two bytes or less: nothing to show
    return "…" + std::string(uid.substr(from));
}

std::string report_label(std::string_view report_line) {
    const auto report = report_line.size() <= Outbox::kMaxLine ? parse_json(report_line) : std::nullopt;
    if (!report || !report->is_object()) return "a damaged report";
    return text_of(*report, "timestamp").value_or("?") + ", UID " + masked_uid(text_of(*report, "uid").value_or(""));
}

Outbox::Outbox(fs::path folder) : folder_(std::move(folder)) {}

void Outbox::append(const std::string& report_line) {
    std::lock_guard lock(file_lock());
    append_lines(file(), report_line + "\n", true);
}

std::size_t Outbox::size() const {
    std::lock_guard lock(file_lock());
    return shape_of(file()).lines;
}

std::size_t Outbox::take_in() {
    std::lock_guard lock(file_lock());
    InFlight& state = in_flight()[folder_];
    if (state.taken_in) return 0;
    const std::size_t count = take_in_locked(file(), in_flight_file());
    state.taken_in = true;
    return count;
}

void Outbox::write_ahead(const std::string& report_line) {
    std::lock_guard lock(file_lock());
    InFlight& state = in_flight()[folder_];
    if (!state.taken_in) {
        take_in_locked(file(), in_flight_file());
        state.taken_in = true;
    }
    append_to_file(in_flight_file(), report_line + "\n");
    state.lines.push_back(report_line);
}

void Outbox::settle(const std::string& report_line, bool keep) {
    std::lock_guard lock(file_lock());
    auto& lines = in_flight()[folder_].lines;
    const auto it = std::find(lines.begin(), lines.end(), report_line);
    const bool was_ahead = it != lines.end();
    if (was_ahead) lines.erase(it);
    try {
        if (keep) append_lines(file(), report_line + "\n", true);
    } catch (...) {
        // Not kept: it leaves the in-flight record all the same, or it would
        // come back at the next start (the caller logs the loss).
        try {
            if (was_ahead) rewrite_in_flight(in_flight_file(), lines);
        } catch (const std::exception&) {
        }
        throw;
    }
    if (was_ahead) rewrite_in_flight(in_flight_file(), lines);
}

namespace {

// How far a round got through the lines it read.
struct Progress {
    std::uintmax_t done = 0;        // bytes at the front that leave the outbox
    std::uint64_t checksum = 0;     // of those bytes
    SetAside aside;                 // damaged lines among them
};

} // namespace

RoundResult Outbox::deliver(const std::function<DeliveryAttempt(const std::string&)>& send,
                            std::chrono::milliseconds budget) {
    std::lock_guard round(round_lock());
    std::uintmax_t length = 0;
    {
        std::lock_guard lock(file_lock());
        length = size_or_zero(file());
    }
    // Reading and sending happen unlocked, so failed reports can be appended
    // meanwhile; only the bytes there at the start are read.
    RoundResult result;
    Progress progress;
    LineReader reader(file(), length);
    progress.checksum = reader.checksum();
    const auto deadline = Clock::now() + budget;
    std::string line;
    bool cut = false;
    while (reader.next(line, cut)) {
        if (!blank(line)) {
            if (cut || !is_report(line)) {
                progress.aside.add(line, cut);
            } else {
                if (Clock::now() >= deadline) break;
                const DeliveryAttempt attempt = send(line);
                if (attempt.outcome == ReportOutcome::failed) {
                    result.failed = true;
                    break;
                }
                if (attempt.outcome == ReportOutcome::accepted) {
                    ++result.delivered;
                } else {
                    ++result.refused;
                    app_log()->warn("outbox: the service refused the queued scan of {} ({}), dropped",
                                    report_label(line), attempt.detail);
                }
            }
        }
        progress.done = reader.offset();
        progress.checksum = reader.checksum();
    }
    reader.close();
    result.set_aside = progress.aside.lines;
    result.cut = progress.aside.cut;

    std::lock_guard lock(file_lock());
    if (progress.done > 0) {
        if (!unchanged(file(), progress.done, progress.checksum)) {
            // Changed behind this round's back (another program?): leave it; a report
            // sent now may be sent again later, which the service recognises.
            app_log()->error("outbox: {} changed during delivery; not rewritten", file().string());
            result.set_aside = result.cut = 0;
        } else {
            keep_aside(set_aside_file(), progress.aside);  // before they leave the outbox
            result.dropped_aside = progress.aside.dropped;
            result.remaining = drop_front(file(), progress.done);
            return result;
        }
    }
    result.remaining = shape_of(file()).lines;
    return result;
}

} // namespace orvane
