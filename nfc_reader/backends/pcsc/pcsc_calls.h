#pragma once

// The SCard calls that differ between pcsc-lite and WinSCard, for the
// system's PcscApi: WinSCard has ANSI and wide forms of those that take text
// (the ANSI ones are used), and wine cannot wait for state changes.
// pcsc_calls_posix.cpp and pcsc_calls_windows.cpp define them.
#include "nfc_reader/backends/pcsc/pcsc_api.h"

namespace orvane::pcsc::calls {

Result list_readers(Context context, char* readers, Word* size);
Result connect(Context context, const char* reader, Word share_mode, Word protocols, Card* card,
               Word* active_protocol);
Result get_status_change(Context context, Word timeout_ms, ReaderState* states, Word count);
// The control code of a CCID reader's escape (vendor command): Windows' own
// CCID driver's IOCTL_CCID_ESCAPE, SCARD_CTL_CODE(3500); pcsc-lite's CCID
// driver's IFD exchange, SCARD_CTL_CODE(1).
Word ccid_escape_code();
// Whether the service can wait for state changes at all.
bool status_change_supported();

} // namespace orvane::pcsc::calls
