#pragma once

namespace orvane {

// Tray mode: the exit status (1 when the desktop has no system tray).
int run_tray(int argc, char** argv);

} // namespace orvane
