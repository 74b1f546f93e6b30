#include "nfc_reader/reader_manager.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/mock_reader.h"

#include <algorithm>

namespace orvane {

namespace {

// A backend that throws while being built or opened counts as one that failed.
std::unique_ptr<ReaderBackend> try_open(const BackendEntry& entry) {
    const std::string tag = std::string(reader_kind_code(entry.kind)) + ": detect";
    return guarded(tag, std::unique_ptr<ReaderBackend>(), [&]() -> std::unique_ptr<ReaderBackend> {
        auto backend = entry.make();
        if (backend && backend->open()) return backend;
        return nullptr;
    });
}

} // namespace

NFCReaderManager::NFCReaderManager() : NFCReaderManager(default_backends()) {}

NFCReaderManager::NFCReaderManager(std::vector<BackendEntry> backends)
    : backends_(std::move(backends)) {}

NFCReaderManager::~NFCReaderManager() = default;

ReaderKind NFCReaderManager::reader_kind() const {
    std::lock_guard lock(state_lock_);
    return reader_kind_;
}

std::string NFCReaderManager::reader_name() const {
    std::lock_guard lock(state_lock_);
    return reader_name_;
}

std::shared_ptr<ReaderBackend> NFCReaderManager::current() const {
    std::lock_guard lock(state_lock_);
    return reader_;
}

bool NFCReaderManager::detect() {
    for (const auto& entry : backends_) {
        if (auto backend = try_open(entry)) {
            install(std::move(backend), entry.kind);
            return true;
        }
    }
    install(std::make_unique<MockReader>(), ReaderKind::mock);
    return true;
}

// The name is read first: when that throws, nothing has changed.
void NFCReaderManager::install(std::unique_ptr<ReaderBackend> backend, ReaderKind kind) {
    std::string name = backend->display_name();
    std::lock_guard lock(state_lock_);
    reader_name_ = std::move(name);
    reader_kind_ = kind;
    reader_ = std::move(backend);
}

bool NFCReaderManager::reader_lost() const {
    const auto reader = current();
    return reader && guarded("manager: lost", false, [&] { return reader->lost(); });
}

bool NFCReaderManager::looking_for_reader() const {
    return !closing_ && (reader_kind() == ReaderKind::mock || reader_lost());
}

bool NFCReaderManager::redetect() {
    if (!looking_for_reader()) return false;
    if (probes_.size() != backends_.size()) probes_.resize(backends_.size());
    for (std::size_t i = 0; i < backends_.size(); ++i) {
        const BackendEntry& entry = backends_[i];
        const std::string tag = std::string(reader_kind_code(entry.kind)) + ": look again";
        const bool opened = guarded(tag, false, [&] {
            if (!probes_[i]) probes_[i] = entry.make();
            return probes_[i] && probes_[i]->open_again();
        });
        if (!opened) continue;
        std::unique_ptr<ReaderBackend> found = std::move(probes_[i]);
        std::shared_ptr<ReaderBackend> old;
        {
            std::lock_guard lock(reader_lock_);
            if (closing_ || closed_) {
                guarded("manager: close", [&] { found->close(); });
                return false;
            }
            old = current();
            install(std::move(found), entry.kind);
        }
        if (old) guarded("manager: close", [&] { old->close(); });
        return true;
    }
    return false;
}

// reader_ is replaced only under the reader lock, so it holds still here.
std::optional<std::string> NFCReaderManager::read_card(double timeout) {
    std::lock_guard lock(reader_lock_);
    if (!reader_ || closing_) return std::nullopt;
    return reader_->read_card(timeout);
}

bool NFCReaderManager::wait_for_card_change(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(reader_lock_);
    if (!reader_ || closing_) return false;
    send_signals();
    return reader_->wait_for_card_change(until);
}

namespace {

// Enough for the taps of a queue at the reader; an older one is stale by then.
constexpr std::size_t kMaxWaitingSignals = 4;

} // namespace

void NFCReaderManager::signal(ReaderSignal signal) noexcept {
    guarded("manager: signal", [&] {
        const auto reader = current();
        if (!reader || closing_) return;
        {
            std::lock_guard lock(pause_mutex_);
            if (signals_.size() >= kMaxWaitingSignals) signals_.pop_front();
            signals_.push_back(signal);
        }
        pause_.notify_all();
        reader->wake();
    });
}

// Under the reader lock. The queue is emptied whether or not they can go out.
void NFCReaderManager::send_signals() {
    std::deque<ReaderSignal> waiting;
    {
        std::lock_guard lock(pause_mutex_);
        waiting.swap(signals_);
    }
    if (!reader_ || closing_) return;
    for (const ReaderSignal signal : waiting) guarded("manager: signal", [&] { reader_->signal(signal); });
}

void NFCReaderManager::wait_for_change(double seconds) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(std::max(seconds, 0.0)));
    if (wait_for_card_change(until)) return;
    std::unique_lock lock(pause_mutex_);
    // A signal that comes meanwhile goes out at once; the pause goes on.
    while (pause_.wait_until(lock, until, [this] { return closing_.load() || !signals_.empty(); }) && !closing_) {
        lock.unlock();
        {
            std::lock_guard reader_lock(reader_lock_);
            send_signals();
        }
        lock.lock();
    }
}

void NFCReaderManager::close() {
    if (!current()) return;
    // A read that takes the lock from here on answers nothing at once,
    // so close() waits for at most the read already in progress.
    {
        std::lock_guard lock(pause_mutex_);
        closing_ = true;
    }
    pause_.notify_all();
    // A redetect() that gets the lock from now on installs nothing; one that
    // is installing is waited for by the lock below, and the read it lets
    // through answers nothing.
    current()->interrupt();
    std::lock_guard lock(reader_lock_);
    if (closed_) return;
    closed_ = true;
    reader_->close();
}

} // namespace orvane
