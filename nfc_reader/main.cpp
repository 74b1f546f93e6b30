#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/common/process_end.h"
#include "nfc_reader/reader_manager.h"

#include <cstdio>
#include <string_view>

#ifdef ORVANE_WITH_TRAY
#include "setup/tray/tray_mode.h"
#endif

int main(int argc, char** argv) {
    orvane::prepare_reader_environment();  // before any thread exists
    if (argc > 1 && std::string_view(argv[1]) == "bridge") return orvane::end_process(orvane::_cli_bridge());
#ifdef ORVANE_WITH_TRAY
    if (argc > 1 && std::string_view(argv[1]) == "quit") return orvane::end_process(orvane::quit_tray(argc, argv));
    return orvane::end_process(orvane::run_tray(argc, argv));
#else
    std::fputs("orvane: this build has no tray mode; use 'orvane bridge'\n", stderr);
    return 1;
#endif
}
