/*
 * Keeps one in-memory list for the whole process, with at most one entry per device, and holds its
 * mutex for every lookup and change.
 */
#include "nfc_reader/backends/serial/serial_lock.h"

#include <algorithm>
#include <mutex>

namespace orvane {

namespace {

struct Locks {
    std::mutex mutex;
    std::vector<SerialPortLock> refused;

    // Call with `mutex` held; the iterator is good only until `refused` changes.
    std::vector<SerialPortLock>::iterator find(const std::string& device) {
        return std::find_if(refused.begin(), refused.end(),
                            [&](const SerialPortLock& lock) { return lock.device == device; });
    }
};

Locks& locks() {
    static Locks noted;
    return noted;
}

} // namespace

bool note_serial_lock(const SerialPortLock& lock) {
    auto& noted = locks();
    std::lock_guard guard(noted.mutex);
    const auto it = noted.find(lock.device);
    if (it == noted.refused.end()) {
        noted.refused.push_back(lock);
        return true;
    }
    // Compared before the overwrite. `holder` is left out: a pid that stops running updates the
    // entry but still returns false.
    const bool same = it->lock_file == lock.lock_file && it->owner == lock.owner;
    *it = lock;
    return !same;
}

void forget_serial_lock(const std::string& device) {
    auto& noted = locks();
    std::lock_guard guard(noted.mutex);
    if (const auto it = noted.find(device); it != noted.refused.end()) noted.refused.erase(it);
}

bool serial_port_locked(const std::string& device) {
    auto& noted = locks();
    std::lock_guard guard(noted.mutex);
    return noted.find(device) != noted.refused.end();
}

std::vector<SerialPortLock> serial_port_locks() {
    auto& noted = locks();
    std::lock_guard guard(noted.mutex);
    // Copied under the lock, so a caller can loop over the result while calling
    // forget_serial_lock().
    return noted.refused;
}

} // namespace orvane
