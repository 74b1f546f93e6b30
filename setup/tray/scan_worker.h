#pragma once

// The scan worker: reads cards on its own thread, reports them and asks the
// GUI thread to announce them. It touches no Qt object.
#include "setup/tray/tray_state.h"

#include <memory>

namespace orvane {

// One pass of the loop; true when it read and reported a card. Errors escape to the caller.
bool scan_pass(TrayState& state);

// Passes until the state is stopped; an error costs a 1 s pause and is
// logged once for each kind until a card is reported again.
void scan_loop(const std::shared_ptr<TrayState>& state);

} // namespace orvane
