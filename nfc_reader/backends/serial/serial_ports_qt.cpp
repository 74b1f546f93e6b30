// The serial look where the system has no lister of our own (all but Linux):
// every port Qt lists.
#include "nfc_reader/backends/serial/bluetooth_reader.h"

namespace orvane {

std::vector<SerialPortInfo> system_serial_ports() { return qt_serial_ports(); }

} // namespace orvane
