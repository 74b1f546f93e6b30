// The serial look against this machine's real ports: udev asked for the
// reader names alone gives what Qt's full walk of /sys/class/tty gives for them.
// (udev takes only a real sysfs, so no tree of made-up ports can stand in.)
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/backends/serial/serial_ports_linux.h"

#include <QSerialPortInfo>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using orvane::SerialPortInfo;

bool reader_name(const QString& port_name) {
    for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"}) {
        if (port_name.startsWith(QLatin1String(prefix))) return true;
    }
    return false;
}

std::vector<std::string> shown(const std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> lines;
    for (const auto& port : ports) lines.push_back(port.device + " | " + port.description);
    return lines;
}

TEST(SerialPorts, SameAnswerAsQtsWalkForTheReaderNames) {
    std::vector<SerialPortInfo> expected;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        if (reader_name(info.portName())) {
            expected.push_back({info.systemLocation().toStdString(), info.description().toStdString()});
        }
    }
    EXPECT_EQ(shown(orvane::system_serial_ports()), shown(expected));
}

TEST(SerialPorts, ReaderNames) {
    struct Row {
        std::string_view device;
        bool taken;
    };
    for (const Row& row : {Row{"/dev/ttyS0", true}, Row{"/dev/ttyUSB12", true}, Row{"ttyACM0", true},
                           Row{"/dev/ttyAMA0", true}, Row{"/dev/rfcomm3", true}, Row{"/dev/tty5", false},
                           Row{"/dev/ttyGS0", false}, Row{"/dev/console", false}, Row{"/dev/pts/3", false},
                           Row{"/dev/ttyS0/x", false}}) {
        EXPECT_EQ(orvane::reader_port_name(row.device), row.taken) << row.device;
    }
}

} // namespace
