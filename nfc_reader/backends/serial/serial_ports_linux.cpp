// The serial look on Linux: udev asked only for the tty names a reader can
// take. Qt's own listing builds a device for every entry of /sys/class/tty
// (thousands of system calls for one port); the answer here is the same for
// those names: same ports, descriptions and order.
#include "nfc_reader/backends/serial/serial_ports_linux.h"

#include "nfc_reader/backends/serial/bluetooth_reader.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

namespace {

constexpr std::array<std::string_view, 5> kReaderPortPrefixes = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA", "rfcomm"};

struct UdevDeleter {
    void operator()(udev* handle) const { udev_unref(handle); }
    void operator()(udev_enumerate* handle) const { udev_enumerate_unref(handle); }
    void operator()(udev_device* handle) const { udev_device_unref(handle); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Qt reads udev's strings as Latin-1; its answer reaches us as UTF-8.
std::string latin1_to_utf8(const char* text) {
    std::string out;
    for (const char* c = text ? text : ""; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < 0x80) {
            out += *c;
        } else {
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return out;
}

// An 8250 driver registers ports that have no UART behind them (type unknown).
bool real_8250_port(const char* devnode) {
    const int fd = ::open(devnode, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    serial_struct info{};
    const bool real = ::ioctl(fd, TIOCGSERIAL, &info) != -1 && info.type != PORT_UNKNOWN;
    ::close(fd);
    return real;
}

// rfcomm0 … rfcomm255: the one kind without a parent device that is kept.
bool rfcomm_port_name(std::string_view name) {
    constexpr std::string_view prefix = "rfcomm";
    if (name.substr(0, prefix.size()) != prefix) return false;
    const std::string_view number = name.substr(prefix.size());
    if (number.empty() || number.size() > 9) return false;
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return std::stoi(std::string(number)) <= 255;
}

std::optional<SerialPortInfo> port_of(udev* context, const char* syspath) {
    const UdevPtr<udev_device> device(udev_device_new_from_syspath(context, syspath));
    if (!device) return std::nullopt;
    const char* devnode = udev_device_get_devnode(device.get());
    const char* sysname = udev_device_get_sysname(device.get());
    SerialPortInfo port{latin1_to_utf8(devnode), ""};
    udev_device* parent = udev_device_get_parent(device.get());  // owned by `device`
    if (!parent) {
        if (!rfcomm_port_name(sysname ? sysname : "")) return std::nullopt;
        return port;
    }
    const char* driver = udev_device_get_driver(parent);
    if (driver && std::string_view(driver) == "serial8250" && !real_8250_port(devnode ? devnode : "")) {
        return std::nullopt;
    }
    port.description = latin1_to_utf8(udev_device_get_property_value(device.get(), "ID_MODEL"));
    std::replace(port.description.begin(), port.description.end(), '_', ' ');
    return port;
}

// Empty when udev cannot be asked at all.
std::optional<std::vector<SerialPortInfo>> udev_reader_ports() {
    const UdevPtr<udev> context(udev_new());
    if (!context) return std::nullopt;
    const UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    if (!enumerate || udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0) return std::nullopt;
    for (std::string_view prefix : kReaderPortPrefixes) {
        if (udev_enumerate_add_match_sysname(enumerate.get(), (std::string(prefix) + "*").c_str()) < 0) {
            return std::nullopt;
        }
    }
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) return std::nullopt;
    std::vector<SerialPortInfo> ports;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        if (auto port = port_of(context.get(), udev_list_entry_get_name(entry))) ports.push_back(std::move(*port));
    }
    return ports;
}

} // namespace

bool reader_port_name(std::string_view device) {
    const std::string_view name = device.substr(device.rfind('/') + 1);
    return std::any_of(kReaderPortPrefixes.begin(), kReaderPortPrefixes.end(),
                       [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; });
}

std::vector<SerialPortInfo> system_serial_ports() {
    if (auto ports = udev_reader_ports()) return std::move(*ports);
    // No udev (no /sys): Qt's listing, which then looks in /dev.
    std::vector<SerialPortInfo> ports = qt_serial_ports();
    ports.erase(std::remove_if(ports.begin(), ports.end(),
                               [](const SerialPortInfo& port) { return !reader_port_name(port.device); }),
                ports.end());
    return ports;
}

} // namespace orvane
