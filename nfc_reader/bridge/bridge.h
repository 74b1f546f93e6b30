#pragma once

#include "nfc_reader/reader_manager.h"

#include <chrono>
#include <functional>
#include <istream>
#include <string>

namespace orvane {

// Writes one protocol line (without its line break); false when the host is gone.
using LineWriter = std::function<bool(const std::string& line)>;

struct BridgeOptions {
    // Pause after a read that came back at once with nothing, so that a waiting
    // SCAN does not spin on readers that answer at once (the simulated one). A
    // card is still answered within this interval. A backend that can wait
    // for a change of the card state (PC/SC) waits for that instead.
    std::chrono::milliseconds empty_read_pause{50};
    // Longest such wait between two reads, so that a host gone meanwhile is
    // noticed (host_gone) within it.
    std::chrono::milliseconds longest_change_wait{1000};
    // Asked between the reads of a waiting SCAN: true once the host has closed
    // its end of the output, which ends the wait and the mode.
    std::function<bool()> host_gone;
};

// Bridge mode over any streams: detection, the status line, then commands
// until QUIT, end of input or a failed write. Closes the manager; returns 0.
int run_bridge(NFCReaderManager& manager, std::istream& in, const LineWriter& write,
               const BridgeOptions& options = {});

// Bridge mode on standard input and output with the detected reader; a PC/SC
// reader whose name contains `pcsc_reader` is preferred (the `reader` setting).
int _cli_bridge(const std::string& pcsc_reader = {});

} // namespace orvane
