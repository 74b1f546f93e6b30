#pragma once

#include <optional>
#include <string>
#include <vector>

// Serial ports refused because a lock file is in the way. Qt's serial port
// takes a UUCP lock (LCK..ttyUSB0 in /var/lock, /run/lock...) before it opens
// a device; a lock file left there by another account, naming a process that
// is gone, refuses the port for as long as it stays (in the sticky lock
// folder nobody else may remove it).
namespace orvane {

struct SerialPortLock {
    std::string device;     // as it is opened: /dev/rfcomm0, COM5
    std::string lock_file;  // its full path
    std::string owner;      // the account owning the file (its uid when it has no name)
    std::string holder;     // the pid written in it, and whether that process runs; may be empty
};

// The lock file Qt looks at for `device` when one is there, the way Qt finds
// it (the first lock folder this user may read and, unless the file is there,
// write). Never on Windows.
std::optional<SerialPortLock> serial_lock_file(const std::string& device);

// The ports refused for a lock file, for the status window and the later
// looks for a reader; safe from any thread.
// Notes a refusal; true when it is new (not the one noted last for the device).
bool note_serial_lock(const SerialPortLock& lock);
void forget_serial_lock(const std::string& device);
bool serial_port_locked(const std::string& device);
std::vector<SerialPortLock> serial_port_locks();

} // namespace orvane
