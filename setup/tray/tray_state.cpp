/*
 * Manages the life and the locking of what tray mode's threads share. Construction starts the
 * sender, whose results go to announce_scan(); stop() ends it first and then wakes a worker in
 * sleep_for(). The sleep, the settings and the notification callback each have a mutex of their
 * own.
 */
#include "setup/tray/tray_state.h"

#include "setup/http/http_post.h"
#include "setup/tray/scan_worker.h"

#include <chrono>

namespace orvane {

TrayState::TrayState(std::unique_ptr<NFCReaderManager> manager, Settings config)
    : manager_(std::move(manager)),
      config_(std::move(config)),
      sender_(std::make_unique<Sender>([this](const LiveReport& report, const LiveResult& result) {
          announce_scan(*this, report.uid, result);
      })) {
    log_plain_remote_http(api_url_setting(config_).value_or(""));
}

TrayState::~TrayState() { sender_->stop(); }

void TrayState::stop() {
    sender_->stop();
    {
        // Cleared under the mutex that sleep_for() waits with, so a sleeper cannot test the flag,
        // miss the wake-up and sleep on.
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
    log_plain_remote_http(api_url_setting(config_).value_or(""));
}

bool TrayState::registered() const {
    std::lock_guard lock(config_mutex_);
    return usable_device_id(config_).has_value();
}

void TrayState::set_notify(Notify notify) {
    std::lock_guard lock(notify_mutex_);
    notify_ = std::move(notify);
}

void TrayState::notify(const std::string& title, const std::string& text) const {
    std::lock_guard lock(notify_mutex_);
    // Called with the mutex held: set_notify() returns only when no call is in flight, and the
    // callback itself must not call either method.
    if (notify_) notify_(title, text);
}

} // namespace orvane
