#include "nfc_reader/backends/serial/serial_lock.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <string_view>

namespace orvane {

namespace {

// Qt's own list, in its order (QSerialPort on Unix); its last entry, the
// user's temporary folder, is never one another account can write.
constexpr const char* kLockFolders[] = {"/var/lock",     "/etc/locks", "/var/spool/locks", "/var/spool/uucp",
                                        "/tmp",          "/var/tmp",   "/var/lock/lockdev", "/run/lock"};

// Qt's name for the lock: the device's path without /dev/, '/' as '_'.
std::string lock_name(std::string device) {
    if (device.rfind('/', 0) != 0 && device.rfind("./", 0) != 0 && device.rfind("../", 0) != 0)
        device = "/dev/" + device;  // a bare name is a device in /dev, as Qt takes it
    if (device.rfind("/dev/", 0) == 0) device.erase(0, 5);
    for (char& c : device)
        if (c == '/') c = '_';
    return "LCK.." + device;
}

std::string account_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found) return found->pw_name;
    return std::to_string(uid);
}

// The pid at the start of the file (UUCP's ten digits, or Qt's own "pid\napp\nhost").
std::string holder_of(const std::string& file) {
    std::ifstream in(file);
    std::string line;
    if (!std::getline(in, line)) return {};
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    long pid = 0;
    const auto [end, ec] = std::from_chars(line.data() + start, line.data() + line.size(), pid);
    if (ec != std::errc() || pid <= 0) return {};
    const bool runs = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    return "pid " + std::to_string(pid) + (runs ? "" : ", not running");
}

} // namespace

std::optional<SerialPortLock> serial_lock_file(const std::string& device) {
    const std::string name = lock_name(device);
    for (const char* folder : kLockFolders) {
        if (::access(folder, R_OK) != 0) continue;
        const std::string file = std::string(folder) + "/" + name;
        struct stat st {};
        const bool there = ::stat(file.c_str(), &st) == 0;
        if (there) return SerialPortLock{device, file, account_name(st.st_uid), holder_of(file)};
        if (::access(folder, W_OK) == 0) return std::nullopt;  // Qt's folder, and no lock in it
    }
    return std::nullopt;
}

} // namespace orvane
