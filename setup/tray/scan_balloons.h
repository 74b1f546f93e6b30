#pragma once

// One balloon per presence of a card. A card left on the reader is reported
// again about once a second; with a balloon for each report, all saying the
// same, the Windows shell (which shows each for 5 s, one after another) fell
// further and further behind the cards, and the next employee read the
// previous one's name. A repeat report with the same answer shows no balloon;
// a changed answer, or the card laid on anew, does.
#include "setup/delivery/live_report.h"
#include "setup/tray/notice_mailbox.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

// The balloon for a settled report of `uid`: the employee once delivered;
// else whether the scan was kept for later or not at all.
Notice scan_balloon(const std::string& uid, const LiveResult& result);

// The balloon to show for a settled report of `uid`, given the one shown last
// for the same presence of the card (nothing: none yet); nothing when it would
// say the same again.
std::optional<Notice> presence_balloon(const std::optional<Notice>& shown, const std::string& uid,
                                       const LiveResult& result);

// The balloon shown last for each of the cards laid on lately. Any thread:
// the worker says when a card comes, the sender thread announces its answers.
class ScanBalloons {
public:
    // A new presence of `uid`: laid on after no card or another one.
    void laid(const std::string& uid);
    // presence_balloon for the card's presence, remembered when it is to be shown.
    std::optional<Notice> next(const std::string& uid, const LiveResult& result);

private:
    // An answer may come after another card was laid on: a few cards are remembered.
    static constexpr std::size_t kCards = 8;

    std::mutex mutex_;
    std::deque<std::pair<std::string, Notice>> shown_;  // the latest first
};

} // namespace orvane
