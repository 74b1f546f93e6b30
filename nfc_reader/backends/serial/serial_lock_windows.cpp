#include "nfc_reader/backends/serial/serial_lock.h"

namespace orvane {

// Windows opens a COM port exclusively; no file of anyone else's is involved.
std::optional<SerialPortLock> serial_lock_file(const std::string&) { return std::nullopt; }

} // namespace orvane
