#pragma once

namespace orvane {

// Tray mode's logging: INFO and above on stderr, loggers "orvane" and "nfc_reader".
void configure_logging();

} // namespace orvane
