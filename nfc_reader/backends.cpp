// Detection order: the first backend that opens wins. A backend left out of
// the build is simply absent here.
#include "nfc_reader/reader_manager.h"

#ifdef ORVANE_WITH_PCSC
#include "nfc_reader/backends/pcsc/pcsc_reader.h"
#endif
#ifdef ORVANE_WITH_USB
#include "nfc_reader/backends/usb/usb_libnfc.h"
#include "nfc_reader/backends/usb/usb_reader.h"
#endif
#ifdef ORVANE_WITH_SERIAL
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#endif

namespace orvane {

std::vector<BackendEntry> default_backends(const std::string& pcsc_reader) {
    std::vector<BackendEntry> list;
#ifdef ORVANE_WITH_PCSC
    list.push_back({ReaderKind::pcsc, [pcsc_reader] { return std::make_unique<PcscReader>(pcsc_reader); }});
#else
    (void)pcsc_reader;
#endif
#ifdef ORVANE_WITH_USB
    list.push_back({ReaderKind::usb, [] { return std::make_unique<UsbNfcReader>(); }});
#endif
#ifdef ORVANE_WITH_SERIAL
    list.push_back({ReaderKind::bluetooth, [] { return std::make_unique<BluetoothSPPReader>(); }});
#endif
    return list;
}

void prepare_reader_environment() {
#ifdef ORVANE_WITH_USB
    prepare_libnfc_environment();
#endif
}

} // namespace orvane
