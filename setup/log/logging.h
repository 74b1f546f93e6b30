#pragma once

namespace orvane {

// Tray mode's logging: INFO and above on stderr, loggers "orvane" and "nfc_reader";
// the same lines go to orvane.log (1 MiB, three older files kept) in the settings
// folder when that folder can be created.
void configure_logging();

// Writes out what the loggers still hold; called before the process leaves.
void flush_logs();

} // namespace orvane
