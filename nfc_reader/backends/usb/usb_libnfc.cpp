// The libnfc side of NfcFrontEnd.
#include "nfc_reader/common/platform.h"
#include "nfc_reader/backends/usb/usb_libnfc.h"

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

// The polled types in the order of kNfcPolledTypes: those libnfc's own poll
// example uses, the tags a reader/writer meets.
constexpr nfc_modulation kPolled[kNfcPolledTypes] = {
    {NMT_ISO14443A, NBR_106}, {NMT_FELICA, NBR_212}, {NMT_FELICA, NBR_424},
    {NMT_ISO14443B, NBR_106}, {NMT_JEWEL, NBR_106}};

// Copies `length` bytes, at most `capacity`: libnfc packs its structs, so the
// sizes are copied to locals before std::min binds references to them.
std::vector<std::uint8_t> id_bytes(const std::uint8_t* bytes, std::size_t length, std::size_t capacity) {
    return {bytes, bytes + std::min(length, capacity)};
}

// The identifier each tag type reports: NFCID1 (A), NFCID2 / IDm (FeliCa),
// PUPI (B), the 4-byte Jewel ID.
std::vector<std::uint8_t> tag_id(const nfc_target& target) {
    switch (target.nm.nmt) {
    case NMT_ISO14443A: {
        const std::size_t length = target.nti.nai.szUidLen;
        return id_bytes(target.nti.nai.abtUid, length, sizeof target.nti.nai.abtUid);
    }
    case NMT_FELICA: return id_bytes(target.nti.nfi.abtId, 8, sizeof target.nti.nfi.abtId);
    case NMT_ISO14443B: return id_bytes(target.nti.nbi.abtPupi, 4, sizeof target.nti.nbi.abtPupi);
    case NMT_JEWEL: return id_bytes(target.nti.nji.btId, 4, sizeof target.nti.nji.btId);
    default: return {};
    }
}

class LibnfcFrontEnd final : public NfcFrontEnd {
public:
    LibnfcFrontEnd(ContextPtr context, DevicePtr device)
        : context_(std::move(context)), device_(std::move(device)) {}

    std::string description() override { return nfc_device_get_name(device_.get()); }

    std::vector<std::uint8_t> poll(std::uint8_t rounds, std::size_t types) override {
        nfc_target target{};
        const int found = nfc_initiator_poll_target(device_.get(), kPolled,
                                                    std::min(types, kNfcPolledTypes), rounds, 1, &target);
        if (found < 0) fail("nfc_initiator_poll_target", device_.get());
        if (found == 0) return {};
        // Declined: the tag is let go and nothing else is done with it.
        nfc_initiator_deselect_target(device_.get());
        return tag_id(target);
    }

    void abort() noexcept override { nfc_abort_command(device_.get()); }

private:
    // Declared in this order so that the device is closed before its context.
    ContextPtr context_;
    DevicePtr device_;
};

} // namespace

void prepare_libnfc_environment() {
    // libnfc reads these after its configuration file, so they win over it.
    // Its log lines go straight to stderr, which bridge mode keeps empty; an
    // intrusive scan probes every serial port (seconds, and it disturbs other
    // serial devices).
    set_environment_variable("LIBNFC_LOG_LEVEL", "0");
    set_environment_variable("LIBNFC_INTRUSIVE_SCAN", "false");
}

std::unique_ptr<NfcFrontEnd> open_libnfc_front_end() {
    nfc_context* raw_context = nullptr;
    nfc_init(&raw_context);
    if (!raw_context) throw std::runtime_error("nfc_init failed");
    ContextPtr context(raw_context);

    DevicePtr device(nfc_open(context.get(), nullptr));
    if (!device) return nullptr;
    if (nfc_initiator_init(device.get()) < 0) fail("nfc_initiator_init", device.get());
    // Exactly the listed types: with ISO 14443-4 activation on, libnfc adds a
    // second ISO 14443-A type and every wait takes longer than asked for.
    if (nfc_device_set_property_bool(device.get(), NP_AUTO_ISO14443_4, false) < 0)
        fail("nfc_device_set_property_bool", device.get());
    return std::make_unique<LibnfcFrontEnd>(std::move(context), std::move(device));
}

} // namespace orvane
