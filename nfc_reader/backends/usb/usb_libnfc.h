#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// The thin seam over the NFC driver stack: one open front-end, as UsbNfcReader
// uses it, implemented over libnfc in usb_libnfc.cpp. Destroying it releases
// the device and the driver's context. Driver errors are thrown as
// std::runtime_error with the driver's own text.
class NfcFrontEnd {
public:
    virtual ~NfcFrontEnd() = default;

    // The driver's description of the device; may be empty.
    virtual std::string description() = 0;
    // One wait for a tag of the first `types` of the polled types, ended by
    // the chip after `rounds` rounds of one period per type. A tag found is
    // declined; its identifier bytes, empty when none.
    virtual std::vector<std::uint8_t> poll(std::uint8_t rounds, std::size_t types) = 0;
    // From another thread: ends a poll under way at once.
    virtual void abort() noexcept = 0;
};

// The tag types polled for, in this order: ISO 14443-A 106 kbps, FeliCa 212
// and 424 kbps, ISO 14443-B 106 kbps, Jewel/Topaz 106 kbps.
inline constexpr std::size_t kNfcPolledTypes = 5;
// Duration of one poll period in milliseconds, counted by the chip.
inline constexpr int kNfcPollPeriodMs = 150;
// Most rounds one poll counts by itself (255 would mean "until a tag").
inline constexpr std::uint8_t kNfcMaxPollRounds = 254;

// Sets libnfc's environment once, at program start before any thread exists
// (setenv may move the environment under a concurrent getenv): quiet, and no
// intrusive scan of serial ports.
void prepare_libnfc_environment();

// Opens the first front-end libnfc finds (its configuration and LIBNFC_DEVICE /
// LIBNFC_DEFAULT_DEVICE honoured); nullptr when there is none.
std::unique_ptr<NfcFrontEnd> open_libnfc_front_end();

} // namespace orvane
