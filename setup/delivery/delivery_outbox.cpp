// The Delivery's handle on the outbox of the settings folder.

#include "setup/delivery/delivery.h"

#include "nfc_reader/common/log.h"
#include "setup/settings/settings.h"

#include <exception>

namespace orvane {

// Logged when it comes up or changes, not at every retry.
void Delivery::note_open(const std::string& problem) {
    std::lock_guard lock(problem_mutex_);
    if (problem == open_problem_) return;
    if (!problem.empty())
        app_log()->error("outbox: {} cannot be opened ({}); scans not delivered at once are lost", Outbox::kFileName,
                         problem);
    else
        app_log()->info("outbox: {} is usable again", Outbox::kFileName);
    open_problem_ = problem;
}

std::string Delivery::open_problem() const {
    std::lock_guard lock(problem_mutex_);
    return open_problem_;
}

std::shared_ptr<Outbox> Delivery::outbox() {
    std::lock_guard opening(opening_mutex_);
    const auto folder = settings_folder();
    {
        std::lock_guard lock(outbox_mutex_);
        if (outbox_ && outbox_->folder() == folder && !outbox_->broken()) return outbox_;
        outbox_.reset();  // let go of the old file before another opens it
    }
    // Never a folder another user could have planted reports in.
    auto private_folder = prepare_settings_folder();
    std::shared_ptr<Outbox> opened;
    try {
        opened = std::make_shared<Outbox>(std::move(private_folder));
    } catch (const std::exception& e) {
        note_open(e.what());
        throw;
    }
    note_open("");
    std::lock_guard lock(outbox_mutex_);
    outbox_ = opened;
    return opened;
}

void Delivery::release_outbox() {
    std::lock_guard opening(opening_mutex_);
    std::lock_guard lock(outbox_mutex_);
    outbox_.reset();
}

void Delivery::retry_failed_removals() {
    try {
        const auto outbox = this->outbox();
        std::lock_guard round_lock(round_mutex_);
        outbox->retry_removals();
    } catch (const std::exception&) {
        // Still refused (or no outbox): tried again at the next tick.
    }
}

std::size_t Delivery::queued() const {
    // Never opens the outbox nor waits for its opening (the first start of an
    // update takes the earlier format in): the GUI thread polls this.
    std::shared_ptr<Outbox> outbox;
    {
        std::lock_guard lock(outbox_mutex_);
        outbox = outbox_;
    }
    if (!outbox) return 0;
    try {
        if (outbox->folder() != settings_folder()) return 0;
    } catch (const std::exception&) {
        return 0;
    }
    return outbox->queued();
}

} // namespace orvane
