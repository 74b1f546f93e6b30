#pragma once

// The scan worker: reads cards on its own thread, writes each report ahead
// and hands it to the sender thread, which announces it once answered. It
// touches no Qt object and never waits for the network.
#include "setup/delivery/sender.h"
#include "setup/tray/tray_state.h"

#include <chrono>
#include <memory>
#include <string>

namespace orvane {

// The card on the reader now and its latest report. While the service
// takes its reports, a resting card has one report in flight at most and is
// reported again once that was answered, 1 s after the last one at the
// earliest; once a report was refused or failed, the card is not reported
// again until a read finds no card, or another one.
struct Presence {
    std::string uid;
    std::shared_ptr<const Ticket> ticket;
    std::chrono::steady_clock::time_point reported_at;
};

// One pass of the loop; true when it read a card and reported it. Errors escape to the caller.
bool scan_pass(TrayState& state, Presence& presence);

// Passes until the state is stopped; an error costs a 1 s pause and is
// logged once for each kind until a card is reported again.
void scan_loop(const std::shared_ptr<TrayState>& state);

// The balloon for a settled report (scan_balloon, setup/tray/scan_balloons.h),
// unless the card's presence showed the same one already. The reader shows it
// too (unless `reader_feedback` is false), at its next pause: taken, kept, or
// not taken (refused or lost).
void announce_scan(TrayState& state, const std::string& uid, const LiveResult& result);

} // namespace orvane
