#pragma once

#include "nfc_reader/reader_backend.h"
#include "nfc_reader/usb_front_end.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvane {

// Number of chip poll periods for a wait of `timeout` seconds, rounded up so
// that "no tag" is only answered once the time-out has passed; 0 for a
// time-out of zero, less, or not a number.
std::uint64_t usb_poll_periods(double timeout);
// The periods of the next single poll out of `remaining`.
std::uint8_t usb_next_poll(std::uint64_t remaining);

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

private:
    struct PollCall;

    std::vector<std::uint8_t> poll_once(std::uint8_t periods);
    bool await(PollCall& call, const std::shared_ptr<NfcFrontEnd>& front_end,
               std::uint8_t periods);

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
};

} // namespace orvane
