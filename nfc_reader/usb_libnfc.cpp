// The libnfc side of NfcFrontEnd.
#include "nfc_reader/platform.h"
#include "nfc_reader/usb_front_end.h"

#include <nfc/nfc.h>

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

struct ContextDeleter {
    void operator()(nfc_context* context) const noexcept { nfc_exit(context); }
};
struct DeviceDeleter {
    void operator()(nfc_device* device) const noexcept { nfc_close(device); }
};
using ContextPtr = std::unique_ptr<nfc_context, ContextDeleter>;
using DevicePtr = std::unique_ptr<nfc_device, DeviceDeleter>;

[[noreturn]] void fail(const char* call, const nfc_device* device) {
    throw std::runtime_error(std::string(call) + ": " + nfc_strerror(device));
}

// libnfc reads these after its configuration file, so they win over it. Its
// log lines go straight to stderr, which bridge mode keeps empty; an
// intrusive scan probes every serial port (seconds, and it disturbs other
// serial devices).
void keep_libnfc_quiet_and_unintrusive() {
    set_environment_variable("LIBNFC_LOG_LEVEL", "0");
    set_environment_variable("LIBNFC_INTRUSIVE_SCAN", "false");
}

class LibnfcFrontEnd final : public NfcFrontEnd {
public:
    LibnfcFrontEnd(ContextPtr context, DevicePtr device)
        : context_(std::move(context)), device_(std::move(device)) {}

    std::string description() override { return nfc_device_get_name(device_.get()); }

    std::vector<std::uint8_t> poll_iso14443a(std::uint8_t periods) override {
        const nfc_modulation iso14443a{NMT_ISO14443A, NBR_106};
        nfc_target target{};
        const int found =
            nfc_initiator_poll_target(device_.get(), &iso14443a, 1, periods, 1, &target);
        if (found < 0) fail("nfc_initiator_poll_target", device_.get());
        if (found == 0 || target.nm.nmt != NMT_ISO14443A) return {};
        // Declined: the tag is let go and nothing else is done with it.
        nfc_initiator_deselect_target(device_.get());
        const auto& tag = target.nti.nai;
        // Copied first: libnfc packs its structs, and std::min would bind a
        // reference to the misaligned member.
        const std::size_t uid_length = tag.szUidLen;
        const auto length = std::min(uid_length, sizeof tag.abtUid);
        return {tag.abtUid, tag.abtUid + length};
    }

    void abort() noexcept override { nfc_abort_command(device_.get()); }

private:
    // Declared in this order so that the device is closed before its context.
    ContextPtr context_;
    DevicePtr device_;
};

} // namespace

std::unique_ptr<NfcFrontEnd> open_libnfc_front_end() {
    keep_libnfc_quiet_and_unintrusive();
    nfc_context* raw_context = nullptr;
    nfc_init(&raw_context);
    if (!raw_context) throw std::runtime_error("nfc_init failed");
    ContextPtr context(raw_context);

    DevicePtr device(nfc_open(context.get(), nullptr));
    if (!device) return nullptr;
    if (nfc_initiator_init(device.get()) < 0) fail("nfc_initiator_init", device.get());
    // One target type per poll: with ISO 14443-4 activation on, the chip polls
    // two types and every wait takes twice the time asked for.
    if (nfc_device_set_property_bool(device.get(), NP_AUTO_ISO14443_4, false) < 0)
        fail("nfc_device_set_property_bool", device.get());
    return std::make_unique<LibnfcFrontEnd>(std::move(context), std::move(device));
}

} // namespace orvane
