#pragma once

namespace orvane {

// Tray mode: the exit status (1 when the desktop has no system tray).
int run_tray(int argc, char** argv);

// `orvane quit`: ends this session's running tray as its "Zatvori" does and
// waits for it. 0 when it has ended, 1 when none was running, 2 when it is
// still running after 10 s.
int quit_tray(int argc, char** argv);

} // namespace orvane
