#include "nfc_reader/bridge.h"

#include <cstdio>
#include <string_view>

#ifdef ORVANE_WITH_TRAY
#include "setup/tray_app.h"
#endif

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "bridge") return orvane::_cli_bridge();
#ifdef ORVANE_WITH_TRAY
    if (argc > 1 && std::string_view(argv[1]) == "quit") return orvane::quit_tray(argc, argv);
    return orvane::run_tray(argc, argv);
#else
    std::fputs("orvane: this build has no tray mode; use 'orvane bridge'\n", stderr);
    return 1;
#endif
}
