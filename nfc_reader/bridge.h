#pragma once

#include "nfc_reader/reader_manager.h"

#include <functional>
#include <istream>
#include <string>

namespace orvane {

// Writes one protocol line (without its line break); false when the host is gone.
using LineWriter = std::function<bool(const std::string& line)>;

// Bridge mode over any streams: detection, the status line, then commands
// until QUIT, end of input or a failed write. Closes the manager; returns 0.
int run_bridge(NFCReaderManager& manager, std::istream& in, const LineWriter& write);

// Bridge mode on standard input and output with the detected reader.
int _cli_bridge();

} // namespace orvane
