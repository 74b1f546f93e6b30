#include "nfc_reader/bridge/bridge.h"
#include "nfc_reader/common/platform.h"
#include "nfc_reader/common/process_end.h"
#include "nfc_reader/program/descriptors_at_start.h"
#include "nfc_reader/reader_manager.h"
#include "setup/settings/settings.h"

#include <cstdio>
#include <string_view>

#if defined(ORVANE_WITH_TRAY)
#include "setup/tray/diagnostics/diagnostics.h"
#include "setup/tray/tray_mode.h"
#elif defined(ORVANE_TRAY_PROGRAM)
#include "nfc_reader/program/tray_program.h"
#endif

int main(int argc, char** argv) {
    const orvane::MissingStandardDescriptors missing_at_start = orvane::missing_descriptors_at_start();
    const bool bridge = argc > 1 && std::string_view(argv[1]) == "bridge";
#if defined(ORVANE_TRAY_PROGRAM)
    if (!bridge) return orvane::end_process(orvane::exec_tray_program(ORVANE_TRAY_PROGRAM, argv));
#endif
    orvane::prepare_reader_environment();  // before any thread exists
    if (bridge) {
        // Nobody to answer: as when the host closes standard output.
        if (missing_at_start.output) return orvane::end_process(0);
        // The settings' choice of PC/SC reader, as in tray mode; nothing is written.
        return orvane::end_process(orvane::_cli_bridge(orvane::reader_setting(orvane::load_config_if_there())));
    }
#if defined(ORVANE_WITH_TRAY)
    if (argc > 1 && std::string_view(argv[1]) == "quit") return orvane::end_process(orvane::quit_tray(argc, argv));
    if (argc > 1 && std::string_view(argv[1]) == "diagnostics")
        return orvane::end_process(orvane::diagnostics_command(argc, argv));
    return orvane::end_process(orvane::run_tray(argc, argv));
#else
    std::fputs("orvane: this build has no tray mode; use 'orvane bridge'\n", stderr);
    return 1;
#endif
}
