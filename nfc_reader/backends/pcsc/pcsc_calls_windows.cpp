#include "nfc_reader/backends/pcsc/pcsc_calls.h"

namespace orvane::pcsc::calls {

Result list_readers(Context context, char* readers, Word* size) {
    return SCardListReadersA(context, nullptr, readers, size);
}

Result connect(Context context, const char* reader, Word share_mode, Word protocols, Card* card,
               Word* active_protocol) {
    return SCardConnectA(context, reader, share_mode, protocols, card, active_protocol);
}

Result get_status_change(Context context, Word timeout_ms, ReaderState* states, Word count) {
    return SCardGetStatusChangeA(context, timeout_ms, states, count);
}

Word ccid_escape_code() { return SCARD_CTL_CODE(3500); }

// Wine (up to 8.0 at least) has SCardGetStatusChange only as a stub that ends
// the process when called.
bool status_change_supported() {
    static const bool supported = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
    }();
    return supported;
}

} // namespace orvane::pcsc::calls
