// Qt's list of serial ports on Windows: a port is named COM5, what users see
// and what opens.
#include "nfc_reader/backends/serial/bluetooth_reader.h"

#include <QSerialPortInfo>

namespace orvane {

std::vector<SerialPortInfo> qt_serial_ports() {
    std::vector<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.push_back({info.portName().toStdString(), info.description().toStdString()});
    }
    return ports;
}

} // namespace orvane
