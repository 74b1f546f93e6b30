#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// The thin seam over the NFC driver stack: one open front-end, as UsbNfcReader
// uses it. Destroying it releases the device and the driver's context. Driver
// errors are thrown as std::runtime_error with the driver's own text.
class NfcFrontEnd {
public:
    virtual ~NfcFrontEnd() = default;

    // The driver's description of the device; may be empty.
    virtual std::string description() = 0;
    // One wait for an ISO 14443-A tag, ended by the chip after `periods` ×
    // 150 ms. A tag found is declined; its identifier bytes, empty when none.
    virtual std::vector<std::uint8_t> poll_iso14443a(std::uint8_t periods) = 0;
    // From another thread: ends a poll under way at once.
    virtual void abort() noexcept = 0;
};

// Duration of one poll period in milliseconds, counted by the chip.
inline constexpr int kNfcPollPeriodMs = 150;
// Longest poll the chip counts by itself (255 would mean "until a tag").
inline constexpr std::uint8_t kNfcMaxPollPeriods = 254;

// Opens the first front-end libnfc finds (its configuration and LIBNFC_DEVICE /
// LIBNFC_DEFAULT_DEVICE honoured); nullptr when there is none.
std::unique_ptr<NfcFrontEnd> open_libnfc_front_end();

} // namespace orvane
