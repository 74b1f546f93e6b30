#include "nfc_reader/backends/serial/bluetooth_reader.h"

#include "nfc_reader/backends/serial/serial_lock.h"
#include "nfc_reader/common/guarded.h"
#include "nfc_reader/common/visible_text.h"
#include "nfc_reader/uid.h"

#include <QSerialPort>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 6> kCandidateWords = {"BLUETOOTH", "BT",  "NFC",
                                                              "ACR1255",   "SPP", "HC-0"};
constexpr auto kPollPeriod = std::chrono::milliseconds(100);
// 115200 8N1. The usual 1 s read time-out has no setting here: only bytes
// already waiting are read, so no read ever blocks.
constexpr qint32 kBaudRate = 115200;
constexpr std::size_t kMinUidBytes = 4;
constexpr std::size_t kMaxUidBytes = 10;

std::string ascii_upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Description and device name as one string, no separator between them.
bool is_candidate(const SerialPortInfo& port) {
    const std::string text = ascii_upper(port.description + port.device);
    return std::any_of(kCandidateWords.begin(), kCandidateWords.end(),
                       [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

// Anything but "nothing arrived" means the link is gone (a dropped Bluetooth
// link, a vanished pty peer: ReadError until the port is closed).
bool connection_lost(QSerialPort::SerialPortError error) {
    return error != QSerialPort::NoError && error != QSerialPort::TimeoutError;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Devices of readers that stopped answering: every later look tries them.
class LostPorts {
public:
    void add(const std::string& device) {
        std::lock_guard lock(mutex_);
        devices_.insert(device);
    }
    void remove(const std::string& device) {
        std::lock_guard lock(mutex_);
        devices_.erase(device);
    }
    bool contains(const std::string& device) const {
        std::lock_guard lock(mutex_);
        return devices_.count(device) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> devices_;
};

LostPorts& lost_ports() {
    static LostPorts ports;
    return ports;
}

// A port refused while a lock file is in the way: said once in the user's log,
// and kept for the status window and the later looks, until the port opens.
void note_refusal(const std::string& device, QSerialPort::SerialPortError error) {
    const auto lock = error == QSerialPort::PermissionError ? serial_lock_file(device) : std::nullopt;
    if (!lock) return forget_serial_lock(device);
    if (!note_serial_lock(*lock)) return;
    reader_log()->warn("bt serial: {} is refused while the lock file {} is there (owner {}{}{}); "
                       "it is tried again at every look for a reader",
                       log_safe(device), log_safe(lock->lock_file), log_safe(lock->owner),
                       lock->holder.empty() ? "" : ", ", lock->holder);
}

// Refusals of ports no longer listed are over.
void forget_unlisted_locks(const std::vector<SerialPortInfo>& ports) {
    for (const auto& lock : serial_port_locks()) {
        if (std::none_of(ports.begin(), ports.end(), [&](const SerialPortInfo& p) { return p.device == lock.device; }))
            forget_serial_lock(lock.device);
    }
}

} // namespace

void BluetoothSPPReader::PortDeleter::operator()(QSerialPort* port) const noexcept {
    delete port;  // closes it; a port whose peer is gone closes without complaint
}

BluetoothSPPReader::BluetoothSPPReader(std::function<std::vector<SerialPortInfo>()> list_ports,
                                       std::chrono::milliseconds relist)
    : list_ports_(std::move(list_ports)), relist_(relist) {}

BluetoothSPPReader::~BluetoothSPPReader() = default;

BluetoothSPPReader::Port BluetoothSPPReader::open_port(const std::string& device) {
    Port port(new QSerialPort);
    // Polled synchronously by whichever thread holds the reader lock. Owned by
    // a thread with an event loop (the tray's GUI thread, where detection
    // runs), Qt would also read it there, racing the worker: with no thread
    // of its own, nothing touches it behind the reader's back.
    port->moveToThread(nullptr);
    port->setPortName(QString::fromStdString(device));
    port->setBaudRate(kBaudRate);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    if (!port->open(QIODevice::ReadWrite)) {
        note_refusal(device, port->error());
        return nullptr;
    }
    forget_serial_lock(device);
    return port;
}

bool BluetoothSPPReader::open() {
    const auto ports = guarded("bt serial", std::vector<SerialPortInfo>(), list_ports_);
    return open_first(ports, [](const SerialPortInfo&) { return true; });
}

bool BluetoothSPPReader::open_again() {
    const auto now = Clock::now();
    if (listed_at_ && now - *listed_at_ < relist_) return false;
    listed_at_ = now;
    const auto ports = guarded("bt serial", std::vector<SerialPortInfo>(), list_ports_);
    const auto before = std::exchange(listed_, {});
    for (const auto& info : ports) listed_.push_back(info.device);
    forget_unlisted_locks(ports);
    return open_first(ports, [&](const SerialPortInfo& info) {
        return std::find(before.begin(), before.end(), info.device) == before.end() ||
               lost_ports().contains(info.device) || serial_port_locked(info.device);
    });
}

bool BluetoothSPPReader::open_first(const std::vector<SerialPortInfo>& ports,
                                    const std::function<bool(const SerialPortInfo&)>& worth_trying) {
    port_.reset();  // a port of an earlier open would hold its device's lock
    interrupted_ = false;
    return guarded("bt serial: open", false, [&] {
        for (const SerialPortInfo& info : ports) {
            if (!is_candidate(info) || !worth_trying(info)) continue;
            if (Port port = open_port(info.device)) {
                device_ = info.device;
                name_ = info.description;
                port_ = std::move(port);  // last, so that a failure above leaves no port
                lost_ = false;
                lost_ports().remove(device_);
                return true;
            }
        }
        return false;
    });
}

std::optional<std::string> BluetoothSPPReader::read_card(double timeout) {
    if (!port_) return std::nullopt;
    return guarded("bt serial: read_card", std::optional<std::string>(), [&] { return poll_until(timeout); });
}

std::optional<std::string> BluetoothSPPReader::poll_until(double timeout) {
    const auto start = Clock::now();
    while (!interrupted_ && seconds_since(start) < timeout) {
        if (auto uid = poll_port()) return uid;
        if (!port_) return std::nullopt;
        std::this_thread::sleep_for(kPollPeriod);
    }
    return std::nullopt;
}

// One look at the port: everything waiting is one chunk.
std::optional<std::string> BluetoothSPPReader::poll_port() {
    port_->clearError();
    port_->waitForReadyRead(0);  // moves what the system holds into the port's buffer
    if (port_->bytesAvailable() > 0) {
        const QByteArray chunk = port_->readAll();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.constData());
        if (auto uid = _parse_uid({bytes, static_cast<std::size_t>(chunk.size())})) return uid;
    }
    if (connection_lost(port_->error())) reopen();
    return std::nullopt;
}

// Close and open the same device again; when that fails the port is forgotten.
void BluetoothSPPReader::reopen() {
    port_.reset();
    port_ = open_port(device_);
    if (port_) return;
    reader_log()->debug("bt serial: {} did not reopen", log_safe(device_));
    lost_ports().add(device_);
    lost_ = true;
}

void BluetoothSPPReader::close() {
    port_.reset();
}

void BluetoothSPPReader::interrupt() noexcept {
    interrupted_ = true;
}

std::optional<std::string> BluetoothSPPReader::_parse_uid(std::span<const std::uint8_t> data) {
    if (data.size() < kMinUidBytes || data.size() > kMaxUidBytes) return std::nullopt;
    return uid_text(data);
}

} // namespace orvane
