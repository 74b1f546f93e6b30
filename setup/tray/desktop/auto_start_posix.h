#pragma once

// What only the POSIX log-on entry has (XDG autostart), beside auto_start.h.
#include "setup/tray/desktop/auto_start.h"

#include <filesystem>
#include <string>

namespace orvane {

// The Exec= value that starts `program`: quoted and escaped as the desktop
// entry format asks.
std::string desktop_exec(const std::string& program);

// Test programs only: the system-wide entry looked for (an empty path: the
// machine's own again).
void set_system_auto_start_entry_for_tests(const std::filesystem::path& entry);

} // namespace orvane
