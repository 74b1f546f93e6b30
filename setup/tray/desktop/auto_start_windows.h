#pragma once

// What only the Windows log-on entry has (Startup folder links), beside auto_start.h.
#include "setup/tray/desktop/auto_start.h"

#include <filesystem>

namespace orvane {

// The all-users Startup folder's link, which an all-users install makes.
std::filesystem::path machine_auto_start_entry();

} // namespace orvane
