/*
 * Runs the background loop that reads cards, reports them and delivers queued reports, and holds
 * the state it shares with the GUI thread. Settings, notification callback and stop flag have a
 * mutex each. Pauses wait on the condition variable that stopping signals, so a stop cuts them
 * short.
 */
#include "setup/scan_worker.h"

#include "setup/attendance_client.h"
#include "setup/delivery.h"
#include "setup/tray_texts.h"

#include <chrono>

namespace orvane {

TrayState::TrayState(std::unique_ptr<NFCReaderManager> manager, Settings config)
    : manager_(std::move(manager)), config_(std::move(config)) {}

void TrayState::stop() {
    {
        // Without this lock, a stop could fall between a sleeper's check and its wait, and the
        // wake-up would be lost.
        std::lock_guard lock(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
}

bool TrayState::sleep_for(double seconds) {
    std::unique_lock lock(wake_mutex_);
    wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_.load(); });
    return running_.load();
}

Settings TrayState::config() const {
    std::lock_guard lock(config_mutex_);
    return config_;
}

void TrayState::replace_config(Settings config) {
    std::lock_guard lock(config_mutex_);
    config_ = std::move(config);
}

bool TrayState::registered() const {
    std::lock_guard lock(config_mutex_);
    return is_registered(config_);
}

void TrayState::set_notify(Notify notify) {
    std::lock_guard lock(notify_mutex_);
    notify_ = std::move(notify);
}

void TrayState::notify(const std::string& title, const std::string& text) const {
    // Held during the call, so once set_notify(nullptr) returns, the old callback is not running;
    // a callback must not call back into either method.
    std::lock_guard lock(notify_mutex_);
    if (notify_) notify_(title, text);
}

void scan_pass(TrayState& state) {
    if (!state.registered()) {
        state.sleep_for(2.0);
        return;
    }
    auto uid = state.reader_manager().read_card(1.0);
    if (uid && !uid->empty()) {
        auto result = send_scan(*uid);
        state.notify("Kartica očitana", scan_notice_text(*uid, result));
        deliver_queued_reports();  // only now: the live report went first
        return;
    }
    deliver_queued_reports();  // a bounded round, when one is due
    state.sleep_for(0.2);
}

void scan_loop(const std::shared_ptr<TrayState>& state) {
    while (state->running()) {
        try {
            scan_pass(*state);
        } catch (...) {
            // Swallowing the exception keeps the thread alive, and the pause keeps a lasting
            // failure from spinning.
            state->sleep_for(1.0);
        }
    }
}

} // namespace orvane
