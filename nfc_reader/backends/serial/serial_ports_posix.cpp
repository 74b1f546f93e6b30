// Qt's list of serial ports on POSIX: a port is opened by its /dev path.
#include "nfc_reader/backends/serial/bluetooth_reader.h"

#include <QSerialPortInfo>

namespace orvane {

std::vector<SerialPortInfo> qt_serial_ports() {
    std::vector<SerialPortInfo> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.push_back({info.systemLocation().toStdString(), info.description().toStdString()});
    }
    return ports;
}

} // namespace orvane
