#pragma once

// What tray mode's threads share: the reader, the running flag, the
// in-memory settings, the sender thread and the way to the GUI thread's
// notifications.
#include "nfc_reader/reader_manager.h"
#include "setup/delivery/sender.h"
#include "setup/settings/settings.h"
#include "setup/tray/scan_balloons.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvane {

// Everything the worker uses. Held by shared_ptr from both the tray and the
// worker, so quitting never destroys it under a read or a report in flight.
class TrayState {
public:
    // Queues a notification to the GUI thread; must be safe from any thread.
    using Notify = std::function<void(const std::string& title, const std::string& text)>;

    // Starts the sender thread.
    TrayState(std::unique_ptr<NFCReaderManager> manager, Settings config);
    ~TrayState();

    NFCReaderManager& reader_manager() { return *manager_; }

    bool running() const { return running_.load(); }
    // The thread that posts the worker's reports.
    Sender& sender() { return *sender_; }

    // Clears `running`, stops the sender and wakes a worker that sleeps between passes.
    void stop();
    // Sleeps up to `seconds`; false when stopped meanwhile.
    bool sleep_for(double seconds);

    Settings config() const;
    void replace_config(Settings config);
    bool registered() const;

    void set_notify(Notify notify);
    void notify(const std::string& title, const std::string& text) const;
    // The balloons shown for the cards' presences (one each unless the answer changes).
    ScanBalloons& scan_balloons() { return balloons_; }

private:
    std::unique_ptr<NFCReaderManager> manager_;
    std::atomic<bool> running_{true};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
    mutable std::mutex config_mutex_;
    Settings config_;
    mutable std::mutex notify_mutex_;
    Notify notify_;
    ScanBalloons balloons_;
    std::unique_ptr<Sender> sender_;  // last: stopped before anything it announces through goes
};

} // namespace orvane
