/*
 * Guards one optional slot with a mutex, so posts and takes never interleave.
 */
#include "setup/tray/notice_mailbox.h"

#include <utility>

namespace orvane {

bool NoticeMailbox::post(Notice notice) {
    std::lock_guard lock(mutex_);
    // Read before the assignment below, which always fills the slot.
    const bool was_empty = !waiting_.has_value();
    waiting_ = std::move(notice);
    return was_empty;
}

std::optional<Notice> NoticeMailbox::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waiting_, std::nullopt);
}

} // namespace orvane
