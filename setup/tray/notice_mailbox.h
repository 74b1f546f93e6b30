#pragma once

// The way from the scan worker's notifications to the GUI thread. A card left
// on a PC/SC reader is reported many times a second, faster than balloons can
// be drawn: at most one notice waits, the newest, so the GUI thread never
// falls behind (a queue of every one grew without bound and kept it busy for
// minutes).
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

struct Notice {
    std::string title;
    std::string text;

    bool operator==(const Notice& other) const { return title == other.title && text == other.text; }
};

class NoticeMailbox {
public:
    // Any thread. `notice` replaces the one waiting, if any; true when none
    // waited, so the caller must arrange one take() for it.
    bool post(Notice notice);
    // The waiting notice, which then no longer waits.
    std::optional<Notice> take();

private:
    std::mutex mutex_;
    std::optional<Notice> waiting_;
};

} // namespace orvane
