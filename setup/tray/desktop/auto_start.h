#pragma once

// The per-user entry that starts the tray at log-on, kept in line with the
// `auto_start` setting. The one seam per platform: auto_start_posix.cpp (XDG
// autostart), auto_start_windows.cpp (the user's Startup folder, the link the
// installer makes), each with a header of what only it has. Qt-free.
#include <filesystem>

namespace orvane {

// Writes the entry for `program` (an absolute path) when `enabled`, removes
// it when not. POSIX: $XDG_CONFIG_HOME/autostart/orvane.desktop; where the
// system-wide /etc/xdg/autostart/orvane.desktop exists, `false` writes an
// override there with Hidden=true and `true` removes it. Windows: Orvane.lnk
// in the user's Startup folder, none while the all-users Startup folder has
// the installer's link (that one starts the tray for everyone). Failures throw.
void apply_auto_start(bool enabled, const std::filesystem::path& program);

// Where the user's entry is.
std::filesystem::path auto_start_entry();

// The absolute path of the program running now, for the entry.
std::filesystem::path running_program();

} // namespace orvane
