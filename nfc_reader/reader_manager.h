#pragma once

#include "nfc_reader/reader_backend.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One entry of detection: the reader kind and how to build its backend.
struct BackendEntry {
    std::string kind;
    std::function<std::unique_ptr<ReaderBackend>()> make;
};

// The real backends in detection order (PC/SC, USB, Bluetooth), as built.
std::vector<BackendEntry> default_backends();

// Sets the environment the built backends' libraries read. Called once at the
// start of main(), before any thread exists; nothing sets it later.
void prepare_reader_environment();

// The one object through which the program reaches a card reader.
class NFCReaderManager {
public:
    NFCReaderManager();
    explicit NFCReaderManager(std::vector<BackendEntry> backends);
    ~NFCReaderManager();

    NFCReaderManager(const NFCReaderManager&) = delete;
    NFCReaderManager& operator=(const NFCReaderManager&) = delete;

    // Opens the first backend that opens, else installs MockReader; always true.
    bool detect();
    // Serialised with close() by the reader lock; nothing before detect() or
    // once close() has begun, without touching the device.
    std::optional<std::string> read_card(double timeout);
    // The backend's wait for a change of the card state (see ReaderBackend),
    // under the reader lock and ended early by close(); false when the backend
    // cannot wait so, before detect() and once close() has begun.
    bool wait_for_card_change(std::chrono::steady_clock::time_point until);
    // Asks a read in progress to end (interrupt()), waits for it under the
    // reader lock, then closes the backend once. Nothing before detect().
    void close();

    const std::string& reader_type() const { return reader_type_; }
    const std::string& reader_name() const { return reader_name_; }

private:
    std::vector<BackendEntry> backends_;
    std::unique_ptr<ReaderBackend> reader_;
    std::string reader_type_ = "none";
    std::string reader_name_ = "Nije detektiran";
    std::mutex reader_lock_;
    std::atomic<bool> closing_{false};  // set before the lock is taken
    bool closed_ = false;               // guarded by reader_lock_
};

} // namespace orvane
