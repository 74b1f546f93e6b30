#pragma once

#include "nfc_reader/reader_backend.h"
#include "nfc_reader/backends/usb/usb_libnfc.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

// Number of chip poll periods (150 ms each, one type polled per period) for a
// wait of `timeout` seconds, rounded up so that "no tag" is only answered once
// the time-out has passed; 0 for a time-out of zero, less, or not a number.
std::uint64_t usb_poll_periods(double timeout);

// One poll: `rounds` rounds over the first `types` polled types, taking
// rounds × types periods.
struct UsbPoll {
    std::uint8_t rounds;
    std::size_t types;
    std::uint64_t periods() const { return std::uint64_t{rounds} * types; }
    friend bool operator==(const UsbPoll&, const UsbPoll&) = default;
};
// The next single poll out of `remaining` periods: whole rounds over every
// type while they fit, then one round over as many types as periods are left,
// so that a wait keeps its length whatever the number of types.
UsbPoll usb_next_poll(std::uint64_t remaining);

// A contactless front-end driven directly through libnfc.
class UsbNfcReader : public ReaderBackend {
public:
    using Opener = std::function<std::unique_ptr<NfcFrontEnd>()>;

    UsbNfcReader();
    explicit UsbNfcReader(Opener opener);
    ~UsbNfcReader() override;

    bool open() override;
    std::optional<std::string> read_card(double timeout) override;
    void close() override;
    std::string display_name() const override { return name_; }
    void interrupt() noexcept override;
    // Once a poll hung and the device was given up.
    bool lost() const override { return lost_; }
    // Nothing while a poll of a device given up is still stuck: that device
    // does not answer yet, and opening it would only hang again.
    bool open_again() override;

private:
    struct PollCall;

    std::vector<std::uint8_t> poll_once(UsbPoll poll);
    bool await(PollCall& call, const std::shared_ptr<NfcFrontEnd>& front_end, UsbPoll poll);

    Opener opener_;
    // Shared with the thread of a poll under way, which may outlive an
    // abandoned device (see poll_once).
    std::shared_ptr<NfcFrontEnd> front_end_;
    std::string name_;
    // Guards the latch and the poll under way against interrupt(), which runs
    // on the closing thread.
    std::mutex state_lock_;
    bool interrupted_ = false;
    std::shared_ptr<PollCall> call_;
    std::atomic<bool> lost_{false};
};

} // namespace orvane
