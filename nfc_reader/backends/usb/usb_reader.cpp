#include "nfc_reader/backends/usb/usb_reader.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/common/process_end.h"
#include "nfc_reader/uid.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDefaultName = "USB NFC čitač";
// How late past the chip's own count an answer may come before the chip
// counts as hung.
constexpr auto kAnswerGrace = std::chrono::seconds(2);
// An abort ends only a wait already under way, so it is repeated this often,
// for at most kAbortGrace, until the poll has ended.
constexpr auto kAbortRetryPause = std::chrono::milliseconds(5);
constexpr auto kAbortGrace = std::chrono::milliseconds(300);
// About twenty years of periods: enough for any wait, and no overflow.
constexpr double kMaxPeriods = 4e9;

// Polls given up that have not ended yet, in the whole process.
std::atomic<int> stuck_polls{0};

} // namespace

// One poll, run on a thread of its own and met by read_card here.
struct UsbNfcReader::PollCall {
    std::mutex mutex;
    std::condition_variable changed;
    bool finished = false;
    bool interrupted = false;
    bool abandoned = false;
    std::vector<std::uint8_t> uid;
    // As text: the exception object itself stays on the thread that threw it.
    std::optional<std::string> error;
};

std::uint64_t usb_poll_periods(double timeout) {
    if (!(timeout > 0)) return 0;  // also not-a-number
    // The tolerance keeps an exact multiple such as 0.15 s from rounding up once more.
    const double periods = std::ceil(timeout * 1000.0 / kNfcPollPeriodMs - 1e-9);
    return static_cast<std::uint64_t>(std::clamp(periods, 1.0, kMaxPeriods));
}

UsbPoll usb_next_poll(std::uint64_t remaining) {
    const std::uint64_t rounds = std::min<std::uint64_t>(remaining / kNfcPolledTypes, kNfcMaxPollRounds);
    if (rounds > 0) return {static_cast<std::uint8_t>(rounds), kNfcPolledTypes};
    return {1, static_cast<std::size_t>(remaining)};
}

UsbNfcReader::UsbNfcReader() : UsbNfcReader(open_libnfc_front_end) {}

UsbNfcReader::UsbNfcReader(Opener opener) : opener_(std::move(opener)) {}

UsbNfcReader::~UsbNfcReader() { close(); }

bool UsbNfcReader::open() {
    close();
    return guarded("usb", false, [this] {
        std::shared_ptr<NfcFrontEnd> front_end = opener_();
        if (!front_end) return false;  // nothing attached: not worth a log line
        const auto description = front_end->description();
        name_ = description.empty() ? kDefaultName : description;
        std::lock_guard lock(state_lock_);
        interrupted_ = false;
        lost_ = false;
        front_end_ = std::move(front_end);
        return true;
    });
}

bool UsbNfcReader::open_again() { return stuck_polls == 0 && open(); }

std::optional<std::string> UsbNfcReader::read_card(double timeout) {
    return guarded("usb", std::optional<std::string>(), [&]() -> std::optional<std::string> {
        for (auto remaining = usb_poll_periods(timeout); remaining > 0 && front_end_;) {
            const auto poll = usb_next_poll(remaining);
            remaining -= poll.periods();
            const auto uid = poll_once(poll);
            if (!uid.empty()) return uid_text(uid);
        }
        return std::nullopt;
    });
}

// libnfc waits for a poll's answer without a time-out of its own, and a chip
// that stops answering before it even acknowledges a command is beyond
// nfc_abort_command. So the poll runs on its own thread: this one waits for
// it no longer than the chip's count allows (or until interrupt()), and then
// abandons the device to that thread rather than wait on it for ever.
std::vector<std::uint8_t> UsbNfcReader::poll_once(UsbPoll poll) {
    auto call = std::make_shared<PollCall>();
    auto front_end = front_end_;
    {
        std::lock_guard lock(state_lock_);
        if (interrupted_) return {};
        call_ = call;
    }
    std::thread([call, front_end, poll]() mutable {
        std::vector<std::uint8_t> uid;
        std::optional<std::string> error;
        try {
            uid = front_end->poll(poll.rounds, poll.types);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown error";
        }
        front_end.reset();  // before the answer, so that close() afterwards releases the device
        std::lock_guard lock(call->mutex);
        call->uid = std::move(uid);
        call->error = error;
        call->finished = true;
        call->changed.notify_all();
        if (call->abandoned) --stuck_polls;
    }).detach();

    const bool answered = await(*call, front_end, poll);
    std::lock_guard lock(state_lock_);
    call_.reset();
    if (!answered) {
        front_end_.reset();
        lost_ = true;
        note_abandoned_thread();
        throw std::runtime_error("the device stopped answering; it is given up");
    }
    if (call->error) throw std::runtime_error(*call->error);
    return call->uid;
}

// True once the poll has ended, false when it is still stuck after aborts.
bool UsbNfcReader::await(PollCall& call, const std::shared_ptr<NfcFrontEnd>& front_end, UsbPoll poll) {
    const auto due = Clock::now() + std::chrono::milliseconds(kNfcPollPeriodMs) * static_cast<long>(poll.periods()) +
                     kAnswerGrace;
    std::unique_lock lock(call.mutex);
    call.changed.wait_until(lock, due, [&] { return call.finished || call.interrupted; });
    const auto give_up = Clock::now() + kAbortGrace;
    while (!call.finished && Clock::now() < give_up) {
        lock.unlock();
        front_end->abort();
        lock.lock();
        call.changed.wait_for(lock, kAbortRetryPause, [&] { return call.finished; });
    }
    if (!call.finished) {
        call.abandoned = true;
        ++stuck_polls;
    }
    return call.finished;
}

void UsbNfcReader::close() {
    std::lock_guard lock(state_lock_);
    front_end_.reset();  // closes device and context, unless a stuck poll still holds them
}

void UsbNfcReader::interrupt() noexcept {
    std::lock_guard lock(state_lock_);
    interrupted_ = true;
    if (!call_) return;
    std::lock_guard call_lock(call_->mutex);
    call_->interrupted = true;
    call_->changed.notify_all();
}

} // namespace orvane
