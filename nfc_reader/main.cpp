#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/common/platform.h"
#include "nfc_reader/common/process_end.h"
#include "nfc_reader/reader_manager.h"

#include <cstdio>
#include <string_view>

#ifdef ORVANE_WITH_TRAY
#include "setup/tray/tray_mode.h"
#endif

namespace {

// Before every static initialiser of the program and its libraries (libcurl's
// opens files), so that a closed descriptor 0, 1 or 2 is never given to one.
orvane::MissingStandardDescriptors missing_at_start;
#if defined(__GNUC__) && !defined(_WIN32)
__attribute__((constructor(101))) void claim_at_start() { missing_at_start = orvane::claim_standard_descriptors(); }
#endif

} // namespace

int main(int argc, char** argv) {
#if !defined(__GNUC__) || defined(_WIN32)
    missing_at_start = orvane::claim_standard_descriptors();
#endif
    orvane::prepare_reader_environment();  // before any thread exists
    if (argc > 1 && std::string_view(argv[1]) == "bridge") {
        // Nobody to answer: as when the host closes standard output.
        if (missing_at_start.output) return orvane::end_process(0);
        return orvane::end_process(orvane::_cli_bridge());
    }
#ifdef ORVANE_WITH_TRAY
    if (argc > 1 && std::string_view(argv[1]) == "quit") return orvane::end_process(orvane::quit_tray(argc, argv));
    return orvane::end_process(orvane::run_tray(argc, argv));
#else
    std::fputs("orvane: this build has no tray mode; use 'orvane bridge'\n", stderr);
    return 1;
#endif
}
