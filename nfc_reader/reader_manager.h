#pragma once

#include "nfc_reader/reader_backend.h"
#include "nfc_reader/reader_kind.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One entry of detection: the reader kind and how to build its backend.
struct BackendEntry {
    ReaderKind kind;
    std::function<std::unique_ptr<ReaderBackend>()> make;
};

// The real backends in detection order (PC/SC, USB, Bluetooth), as built;
// `pcsc_reader`: part of the name of the PC/SC reader to use ("" for the usual choice).
std::vector<BackendEntry> default_backends(const std::string& pcsc_reader = {});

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
    // When it throws, the manager stays as it was.
    bool detect();
    // Serialised with close() by the reader lock; nothing before detect() or
    // once close() has begun, without touching the device.
    std::optional<std::string> read_card(double timeout);
    // The backend's wait for a change of the card state (see ReaderBackend),
    // under the reader lock and ended early by close(); false when the backend
    // cannot wait so, before detect() and once close() has begun.
    bool wait_for_card_change(std::chrono::steady_clock::time_point until);
    // The pause after an empty read: up to `seconds` waiting for the card
    // state to change where the backend can (returning when it does), else
    // sleeping them; ends at once when close() begins.
    void wait_for_change(double seconds);
    // Asks the reader to show the fate of a report (ReaderBackend::signal).
    // Returns at once, from any thread: the signal goes out under the reader
    // lock at the start of the reader's next pause (wait_for_change), which it
    // ends early, never inside a read; nothing before detect() or once close()
    // has begun. Of signals not yet sent the newest few are kept.
    void signal(ReaderSignal signal) noexcept;
    // Asks a read in progress to end (interrupt()), waits for it under the
    // reader lock, then closes the backend once. Nothing before detect().
    void close();

    // Tray mode, from a thread of its own: while the simulated reader stands
    // in or the active one is lost, looks again in detection order
    // (open_again()) and installs the first backend that opens, closing the
    // one it replaces. True when it installed one. Nothing once close() began.
    // One thread at a time (it keeps the probes).
    bool redetect();
    // Whether the active reader stopped answering and was given up.
    bool reader_lost() const;
    // Whether redetect() would look: the simulated reader or a lost one.
    bool looking_for_reader() const;

    // Safe from any thread; they change only with detect() and redetect().
    ReaderKind reader_kind() const;
    // The kind's readerType text.
    std::string reader_type() const { return std::string(reader_kind_code(reader_kind())); }
    std::string reader_name() const;

private:
    void install(std::unique_ptr<ReaderBackend> backend, ReaderKind kind);
    std::shared_ptr<ReaderBackend> current() const;
    void send_signals();

    std::vector<BackendEntry> backends_;
    // One object per entry for redetect(), kept so that each remembers its looks.
    std::vector<std::unique_ptr<ReaderBackend>> probes_;
    // reader_ and what describes it: replaced under both locks, read under either.
    mutable std::mutex state_lock_;
    std::shared_ptr<ReaderBackend> reader_;
    ReaderKind reader_kind_ = ReaderKind::none;
    std::string reader_name_ = "Nije detektiran";
    std::mutex reader_lock_;
    std::atomic<bool> closing_{false};  // set before the lock is taken
    std::mutex pause_mutex_;            // wakes paces of wait_for_change() on close()
    std::condition_variable pause_;
    std::deque<ReaderSignal> signals_;  // guarded by pause_mutex_
    bool closed_ = false;               // guarded by reader_lock_
};

} // namespace orvane
