#include "nfc_reader/usb_reader.h"

#include "nfc_reader/log.h"
#include "nfc_reader/uid.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>

namespace orvane {

namespace {

constexpr const char* kDefaultName = "USB NFC čitač";
// An abort ends only a wait already under way: a poll that checked the latch
// just before interrupt() set it gets the abort again, a bounded number of times.
constexpr int kAbortAttempts = 40;
constexpr auto kAbortRetryPause = std::chrono::milliseconds(5);
// About twenty years of periods: enough for any wait, and no overflow.
constexpr double kMaxPeriods = 4e9;

void log_error(const char* what) { reader_log()->debug("usb: {}", what); }

// Runs `body`, logging whatever it throws; `fallback` then.
template <typename Result, typename Body>
Result guarded(Result fallback, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        log_error(e.what());
    } catch (...) {
        log_error("unknown error");
    }
    return fallback;
}

} // namespace

std::uint64_t usb_poll_periods(double timeout) {
    if (!(timeout > 0)) return 0;  // also not-a-number
    // The tolerance keeps an exact multiple such as 0.15 s from rounding up once more.
    const double periods = std::ceil(timeout * 1000.0 / kNfcPollPeriodMs - 1e-9);
    return static_cast<std::uint64_t>(std::clamp(periods, 1.0, kMaxPeriods));
}

std::uint8_t usb_next_poll(std::uint64_t remaining) {
    return static_cast<std::uint8_t>(std::min<std::uint64_t>(remaining, kNfcMaxPollPeriods));
}

UsbNfcReader::UsbNfcReader() : UsbNfcReader(open_libnfc_front_end) {}

UsbNfcReader::UsbNfcReader(Opener opener) : opener_(std::move(opener)) {}

UsbNfcReader::~UsbNfcReader() { close(); }

bool UsbNfcReader::open() {
    close();
    return guarded(false, [this] {
        auto front_end = opener_();
        if (!front_end) return false;  // nothing attached: not worth a log line
        const auto description = front_end->description();
        name_ = description.empty() ? kDefaultName : description;
        interrupted_ = false;
        std::lock_guard lock(front_end_lock_);
        front_end_ = std::move(front_end);
        return true;
    });
}

std::optional<std::string> UsbNfcReader::read_card(double timeout) {
    if (!front_end_) return std::nullopt;
    return guarded(std::optional<std::string>(), [&]() -> std::optional<std::string> {
        for (auto remaining = usb_poll_periods(timeout); remaining > 0 && !interrupted_;) {
            const auto periods = usb_next_poll(remaining);
            remaining -= periods;
            const auto uid = poll_once(periods);
            if (!uid.empty()) return uid_text(uid);
        }
        return std::nullopt;
    });
}

std::vector<std::uint8_t> UsbNfcReader::poll_once(std::uint8_t periods) {
    // Raised before the latch is read, so interrupt() sees one or the other.
    polling_ = true;
    struct Lower {
        std::atomic<bool>& flag;
        ~Lower() { flag = false; }
    } lower{polling_};
    if (interrupted_) return {};
    return front_end_->poll_iso14443a(periods);
}

void UsbNfcReader::close() {
    std::lock_guard lock(front_end_lock_);
    front_end_.reset();  // closes device and context; they report nothing
}

void UsbNfcReader::interrupt() noexcept {
    interrupted_ = true;
    std::lock_guard lock(front_end_lock_);
    if (!front_end_) return;
    for (int attempt = 0; attempt < kAbortAttempts && polling_; ++attempt) {
        front_end_->abort();
        std::this_thread::sleep_for(kAbortRetryPause);
    }
}

} // namespace orvane
