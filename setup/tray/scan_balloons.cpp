/*
 * Turns the outcome of a card report into a balloon and drops it when the card's current presence
 * already showed the same one. `laid` forgets a card at a new presence; `next` compares each
 * answer with the remembered balloon and stores only what is to be shown. One mutex covers the
 * list, as the two may be called from different threads.
 */
#include "setup/tray/scan_balloons.h"

#include "setup/tray/texts/tray_texts.h"
#include "setup/tray/texts/ui_texts.h"

#include <algorithm>

namespace orvane {

Notice scan_balloon(const std::string& uid, const LiveResult& result) {
    const std::string card = scan_notice_text(uid, std::nullopt);
    // Lost, and any value without a case of its own, gets the text after the switch.
    switch (result.outcome) {
    case LiveOutcome::delivered: return {ui_text::kCardRead, scan_notice_text(uid, result.result)};
    case LiveOutcome::kept: return {ui_text::kCardRead, card + "\n" + ui_text::kScanKept};
    case LiveOutcome::kept_in_memory: return {ui_text::kCardRead, card + "\n" + ui_text::kScanKeptInMemory};
    case LiveOutcome::refused: return {ui_text::kScanNotRecorded, card + "\n" + ui_text::kScanRefused};
    case LiveOutcome::lost: break;
    }
    return {ui_text::kScanNotRecorded, card + "\n" + ui_text::kScanLost};
}

std::optional<Notice> presence_balloon(const std::optional<Notice>& shown, const std::string& uid,
                                       const LiveResult& result) {
    Notice balloon = scan_balloon(uid, result);
    if (shown && *shown == balloon) return std::nullopt;
    return balloon;
}

void ScanBalloons::laid(const std::string& uid) {
    std::lock_guard lock(mutex_);
    shown_.erase(std::remove_if(shown_.begin(), shown_.end(), [&](const auto& card) { return card.first == uid; }),
                 shown_.end());
}

std::optional<Notice> ScanBalloons::next(const std::string& uid, const LiveResult& result) {
    std::lock_guard lock(mutex_);
    const auto card = std::find_if(shown_.begin(), shown_.end(), [&](const auto& c) { return c.first == uid; });
    std::optional<Notice> shown;
    if (card != shown_.end()) shown = card->second;
    auto balloon = presence_balloon(shown, uid, result);
    if (!balloon) return std::nullopt;
    // Erased before the insertion, which would invalidate the iterator `card`; this also keeps one
    // entry per card.
    if (card != shown_.end()) shown_.erase(card);
    shown_.emplace_front(uid, *balloon);
    // A ninth card pushes out the one whose balloon was shown longest ago.
    if (shown_.size() > kCards) shown_.pop_back();
    return balloon;
}

} // namespace orvane
