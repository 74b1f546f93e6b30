#pragma once

// Tray mode's look for readers that come and go: every few seconds, while the
// simulated reader stands in or the active reader stopped answering, the
// manager's detection runs again on a thread of its own (a look may take a
// moment: a serial port that opens slowly, a libnfc device that does not
// answer), never on the GUI thread and never in the scan worker's loop.
#include "setup/tray/thread_end.h"
#include "setup/tray/tray_state.h"

#include <chrono>
#include <functional>
#include <memory>

namespace orvane {

// How often the tray looks for a reader while it has none that answers.
inline constexpr std::chrono::seconds kReaderLookPeriod{3};

class ReaderWatch {
public:
    // Called from the watch's thread when a reader was found or the active
    // one was found lost; the manager then tells which.
    using Changed = std::function<void()>;

    ReaderWatch(std::shared_ptr<TrayState> state, std::chrono::milliseconds period, Changed changed);
    // Stops telling at once; the thread ends with the state's running flag.
    ~ReaderWatch();

    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

    struct Teller;

private:
    std::shared_ptr<Teller> teller_;
    TimedJoinThread thread_;
};

} // namespace orvane
