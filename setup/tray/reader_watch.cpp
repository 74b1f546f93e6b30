/*
 * Runs reader detection on a thread of its own and calls back when the active reader is lost or a
 * look finds one. The thread shares ownership of the tray state and of the callback's holder, so
 * both outlive the watch object while a look is under way. The destructor first empties the
 * callback under its mutex, then ends the thread.
 */
#include "setup/tray/reader_watch.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"

#include <mutex>

namespace orvane {

struct ReaderWatch::Teller {
    std::mutex mutex;
    Changed changed;

    void tell() {
        std::lock_guard lock(mutex);
        if (changed) changed();
    }
};

namespace {

void watch(TrayState& state, std::chrono::milliseconds period, ReaderWatch::Teller& teller) {
    auto& manager = state.reader_manager();
    bool was_lost = false;
    const double seconds = std::chrono::duration<double>(period).count();
    while (state.sleep_for(seconds)) {
        const bool lost = manager.reader_lost();
        // Told only on the step from answering to lost, not again each period.
        if (lost && !was_lost) {
            app_log()->error("reader: {} ({}) does not answer; it is looked for again every {} s",
                             log_safe(manager.reader_name()), manager.reader_type(), seconds);
            teller.tell();
        }
        was_lost = lost;
        if (manager.redetect()) {
            // Reset so that losing the newly found reader is told again.
            was_lost = false;
            teller.tell();
        }
    }
}

} // namespace

ReaderWatch::ReaderWatch(std::shared_ptr<TrayState> state, std::chrono::milliseconds period, Changed changed)
    : teller_(std::make_shared<Teller>()) {
    teller_->changed = std::move(changed);
    thread_.start([state = std::move(state), period, teller = teller_] { watch(*state, period, *teller); });
}

ReaderWatch::~ReaderWatch() {
    {
        // Waits for a `changed` in progress; afterwards none can start. The mutex is not
        // recursive, so `changed` must not destroy the watch.
        std::lock_guard lock(teller_->mutex);
        teller_->changed = nullptr;
    }
    // A look under way may take a moment; the thread keeps what it uses.
    thread_.end(std::chrono::seconds(2));
}

} // namespace orvane
