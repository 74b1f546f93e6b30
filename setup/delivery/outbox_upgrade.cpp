// The earlier outbox format (outbox.jsonl, outbox-inflight.jsonl,
// outbox-damaged.jsonl) taken into outbox.db at the first start of an update.

#include "setup/delivery/outbox.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "setup/files/durable_file.h"

#include <algorithm>
#include <optional>

namespace orvane {

namespace fs = std::filesystem;
using sqlite::Database;
using sqlite::Statement;
using sqlite::Transaction;

namespace {

// The earlier format's files, in the order their reports were queued.
constexpr const char* kEarlierQueue[] = {"outbox.jsonl", "outbox-inflight.jsonl"};
constexpr const char* kEarlierDamaged = "outbox-damaged.jsonl";

// An earlier-format file is read whole, once, at the upgrade; one beyond this
// is left where it is (50,000 reports are well under 50 MiB).
constexpr std::uint64_t kMaxEarlierFile = 256ull << 20;

// A file's text one line at a time, each bounded: a longer line keeps only its
// first kMaxLine bytes. Counts the bytes it consumed and their checksum.
class LineReader {
public:
    explicit LineReader(std::string_view text) : text_(text) {}

    // The next line without its line break (nor a CR before it); false at the end.
    bool next(std::string& line, bool& cut) {
        if (offset_ >= text_.size()) return false;
        const std::size_t brk = text_.find('\n', offset_);
        const std::size_t n = (brk == std::string_view::npos ? text_.size() : brk) - offset_;
        cut = n > Outbox::kMaxLine;
        line.assign(text_.substr(offset_, std::min(n, Outbox::kMaxLine)));
        consume(n + (brk == std::string_view::npos ? 0 : 1));
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    std::uintmax_t offset() const { return offset_; }
    std::int64_t checksum() const { return static_cast<std::int64_t>(checksum_); }

private:
    void consume(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)  // FNV-1a
            checksum_ = (checksum_ ^ static_cast<unsigned char>(text_[offset_ + i])) * 0x100000001b3ULL;
        offset_ += n;
    }

    std::string_view text_;
    std::size_t offset_ = 0;
    std::uint64_t checksum_ = 0xcbf29ce484222325ULL;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

bool is_report(std::string_view line) {
    const auto value = parse_json(line);  // with the program's depth limit
    return value && value->is_object();
}

// The newest damaged lines, at most kMaxSetAside bytes of them, in memory
// until they are written (trimmed in steps, not on every line).
struct SetAside {
    std::vector<std::string> lines;
    std::size_t bytes = 0, first = 0, added = 0, cut = 0, dropped = 0;

    void add(std::string_view line, bool was_cut) {
        lines.emplace_back(line);
        bytes += line.size();
        ++added;
        if (was_cut) ++cut;
        while (bytes > Outbox::kMaxSetAside) {
            bytes -= lines[first].size();
            std::string().swap(lines[first]);
            ++first, ++dropped;
        }
        if (first > 4096 && first * 2 > lines.size()) {
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
            first = 0;
        }
    }
};

bool regular_file(const PrivateFolder& folder, std::string_view name) {
    return folder.entry(name).kind == FolderEntry::Kind::regular;
}

// Temporary files of the earlier format's rewrites, left by a kill.
void remove_earlier_temporaries(const PrivateFolder& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        for (const char* stem : {"outbox.jsonl.tmp-", "outbox-inflight.jsonl.tmp-", "outbox-damaged.jsonl.tmp-"})
            if (name.rfind(stem, 0) == 0) {
                try {
                    folder.remove(name);
                } catch (const fs::filesystem_error&) {}  // tried again at the next start
            }
    }
}

struct EarlierFile {
    std::string name, text;
};

// The earlier format's files there are, the queue's first, read through the
// folder's handle: never through a link, never waiting on a FIFO.
std::vector<EarlierFile> read_earlier_files(const PrivateFolder& folder) {
    std::vector<EarlierFile> present;
    auto take = [&](const char* name) {
        if (!regular_file(folder, name)) return;
        FileText file = read_own_file(folder, name, kMaxEarlierFile);
        if (file.text) present.push_back({name, std::move(*file.text)});
        else app_log()->error("outbox: {} of the earlier format cannot be taken in ({}); it is left as it is",
                              name, file.too_big ? "larger than 256 MiB" : "not a regular file of this user");
    };
    for (const char* name : kEarlierQueue) take(name);
    take(kEarlierDamaged);
    return present;
}

// One takeover's writes, all inside the caller's transaction: the files'
// reports queued in their order, their other lines set aside.
class Takeover {
public:
    explicit Takeover(Database& db)
        : db_(db), insert_(db, "INSERT INTO reports (body) VALUES (?)"),
          seen_(db, "SELECT size, checksum FROM taken_over WHERE file = ?"),
          note_(db, "INSERT OR REPLACE INTO taken_over (file, size, checksum) VALUES (?, ?, ?)") {}

    void take(const EarlierFile& file) {
        if (taken_in_already(file)) return;
        const bool damaged_only = file.name == kEarlierDamaged;
        LineReader reader(file.text);
        std::string line;
        bool cut = false;
        while (reader.next(line, cut)) {
            if (blank(line)) continue;
            if (damaged_only || cut || !is_report(line)) {
                aside_.add(line, cut);
                continue;
            }
            insert_.bind(1, line).run();
            ++reports_;
        }
        note_.bind(1, file.name).bind(2, static_cast<std::int64_t>(reader.offset())).bind(3, reader.checksum()).run();
    }

    // Writes the lines set aside; the table keeps the newest, so those of
    // earlier takeovers go first. What was taken over.
    TakenOver keep_set_aside() {
        Statement keep(db_, "INSERT INTO set_aside (line) VALUES (?)");
        for (std::size_t i = aside_.first; i < aside_.lines.size(); ++i) keep.bind_blob(1, aside_.lines[i]).run();
        TakenOver taken;
        taken.reports = reports_;
        taken.set_aside = aside_.added;
        taken.cut = aside_.cut;
        taken.dropped_aside = aside_.dropped + drop_oldest_set_aside();
        return taken;
    }

private:
    // Taken in already, and the crash came before its removal: only removed now.
    bool taken_in_already(const EarlierFile& file) {
        std::optional<std::pair<std::int64_t, std::int64_t>> before;
        seen_.bind(1, file.name);
        if (seen_.step()) before = std::pair{seen_.int_at(0), seen_.int_at(1)};
        seen_.reset();
        if (!before) return false;
        LineReader check(file.text);
        std::string line;
        bool cut = false;
        while (check.next(line, cut)) {}
        return static_cast<std::int64_t>(check.offset()) == before->first && check.checksum() == before->second;
    }

    // Beyond kMaxSetAside bytes, the oldest lines of the table; how many.
    std::size_t drop_oldest_set_aside() {
        std::uintmax_t total = 0;
        std::int64_t cutoff = 0;
        std::size_t older = 0;
        for (Statement sizes(db_, "SELECT id, length(line) FROM set_aside ORDER BY id DESC"); sizes.step();) {
            if (cutoff) ++older;
            else if ((total += static_cast<std::uintmax_t>(sizes.int_at(1))) > Outbox::kMaxSetAside)
                cutoff = sizes.int_at(0), ++older;
        }
        if (cutoff) Statement(db_, "DELETE FROM set_aside WHERE id <= ?").bind(1, cutoff).run();
        return older;
    }

    Database& db_;
    Statement insert_, seen_, note_;
    SetAside aside_;
    std::size_t reports_ = 0;
};

// Only once the database holds them.
void remove_taken_files(const PrivateFolder& folder, const std::vector<EarlierFile>& present) {
    for (const auto& file : present) {
        try {
            folder.remove(file.name);
        } catch (const fs::filesystem_error& e) {
            app_log()->warn("outbox: cannot remove {} ({}); it is not taken in again", file.name, e.what());
        }
    }
}

void log_takeover(const TakenOver& taken, const std::string& into) {
    if (taken.reports > 0)
        app_log()->info("outbox: {} queued reports of the earlier format taken into {}", taken.reports, into);
    if (taken.set_aside > 0)
        app_log()->error("outbox: {} damaged lines set aside in {} (table set_aside){}", taken.set_aside, into,
                         taken.cut ? " (" + std::to_string(taken.cut) + " longer than 64 KiB, cut)" : "");
    if (taken.dropped_aside > 0)
        app_log()->error("outbox: set-aside lines are kept under {} MiB; the {} oldest dropped",
                         Outbox::kMaxSetAside >> 20, taken.dropped_aside);
}

} // namespace

void Outbox::take_over_earlier_format() {
    const auto folder = private_folder(folder_);
    const std::vector<EarlierFile> present = read_earlier_files(*folder);
    if (present.empty()) {
        remove_earlier_temporaries(*folder);
        return;
    }
    Transaction transaction(*db_);
    Takeover takeover(*db_);
    for (const EarlierFile& file : present) takeover.take(file);
    const TakenOver taken = takeover.keep_set_aside();
    transaction.commit();
    taken_over_ = taken;
    count_rows();
    remove_taken_files(*folder, present);
    remove_earlier_temporaries(*folder);
    log_takeover(taken, file().filename().string());
}

} // namespace orvane
