/*
 * Passes each call on to pcsc-lite, whose functions take plain char text and have no ANSI or wide
 * forms.
 */
#include "nfc_reader/backends/pcsc/pcsc_calls.h"

#include <reader.h>

namespace orvane::pcsc::calls {

Result list_readers(Context context, char* readers, Word* size) {
    // A null group list means all groups; with readers null, only the needed length is stored in
    // size.
    return SCardListReaders(context, nullptr, readers, size);
}

Result connect(Context context, const char* reader, Word share_mode, Word protocols, Card* card,
               Word* active_protocol) {
    return SCardConnect(context, reader, share_mode, protocols, card, active_protocol);
}

Result get_status_change(Context context, Word timeout_ms, ReaderState* states, Word count) {
    return SCardGetStatusChange(context, timeout_ms, states, count);
}

Word ccid_escape_code() { return SCARD_CTL_CODE(1); }

bool status_change_supported() { return true; }

} // namespace orvane::pcsc::calls
