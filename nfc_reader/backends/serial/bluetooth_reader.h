#pragma once

#include "nfc_reader/reader_backend.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QSerialPort;

namespace orvane {

// A serial port as the system lists it.
struct SerialPortInfo {
    std::string device;       // the name to open it by: COM5, /dev/rfcomm0
    std::string description;  // the system's description of it
};

// The system's serial ports a reader can be on, in the order it gives them
// (on Linux only the names reader_port_name() of serial_ports_linux.h takes; on
// Windows every COM port).
std::vector<SerialPortInfo> system_serial_ports();

// Every port Qt lists (on Linux each entry of /sys/class/tty is looked at).
std::vector<SerialPortInfo> qt_serial_ports();

// A reader that shows up as a serial port (a Bluetooth SPP reader, a serial
// NFC module) and sends the raw identifier bytes of every card it sees.
class BluetoothSPPReader : public ReaderBackend {
public:
    // Listing the system's ports is the costly part of a later look (some
    // 12 ms of CPU here): open_again() lists at most once per `relist`.
    static constexpr std::chrono::seconds kRelist{9};

    explicit BluetoothSPPReader(
        std::function<std::vector<SerialPortInfo>()> list_ports = system_serial_ports,
        std::chrono::milliseconds relist = kRelist);
    ~BluetoothSPPReader() override;

    BluetoothSPPReader(const BluetoothSPPReader&) = delete;
    BluetoothSPPReader& operator=(const BluetoothSPPReader&) = delete;

    bool open() override;
    // Opens only candidates that were not listed at this object's previous
    // look, the ports of readers that stopped answering and those refused for
    // a lock file (serial_lock.h; tried at every look until one opens):
    // listing is cheap, opening a port may not be.
    bool open_again() override;
    // Once the port failed to reopen and was forgotten.
    bool lost() const override { return lost_; }
    std::optional<std::string> read_card(double timeout) override;
    void close() override;
    std::string display_name() const override { return name_; }
    void interrupt() noexcept override;

    // UID text of one chunk of 4 to 10 identifier bytes; nothing for any other length.
    static std::optional<std::string> _parse_uid(std::span<const std::uint8_t> data);

private:
    struct PortDeleter {
        void operator()(QSerialPort* port) const noexcept;
    };
    using Port = std::unique_ptr<QSerialPort, PortDeleter>;

    static Port open_port(const std::string& device);
    // Polls until a card answers, the time-out has passed or the port is gone.
    std::optional<std::string> poll_until(double timeout);
    std::optional<std::string> poll_port();
    void reopen();
    bool open_first(const std::vector<SerialPortInfo>& ports,
                    const std::function<bool(const SerialPortInfo&)>& worth_trying);

    std::function<std::vector<SerialPortInfo>()> list_ports_;
    Port port_;
    std::string device_;
    std::string name_;
    std::atomic<bool> interrupted_{false};
    std::atomic<bool> lost_{false};
    std::vector<std::string> listed_;  // devices listed at the previous look
    std::chrono::milliseconds relist_;
    std::optional<std::chrono::steady_clock::time_point> listed_at_;
};

} // namespace orvane
