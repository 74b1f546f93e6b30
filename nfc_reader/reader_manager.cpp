#include "nfc_reader/reader_manager.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/backends/mock_reader.h"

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
    reader_name_ = backend->display_name();
    reader_kind_ = kind;
    reader_ = std::move(backend);
}

std::optional<std::string> NFCReaderManager::read_card(double timeout) {
    std::lock_guard lock(reader_lock_);
    if (!reader_ || closing_) return std::nullopt;
    return reader_->read_card(timeout);
}

bool NFCReaderManager::wait_for_card_change(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(reader_lock_);
    if (!reader_ || closing_) return false;
    return reader_->wait_for_card_change(until);
}

void NFCReaderManager::close() {
    // reader_ is only written by detect(), before any other thread runs.
    if (!reader_) return;
    // A read that takes the lock from here on answers nothing at once,
    // so close() waits for at most the read already in progress.
    closing_ = true;
    reader_->interrupt();
    std::lock_guard lock(reader_lock_);
    if (closed_) return;
    closed_ = true;
    reader_->close();
}

} // namespace orvane
