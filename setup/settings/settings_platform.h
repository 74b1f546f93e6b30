#pragma once

// The settings' platform part, in settings_folder_posix.cpp and
// settings_folder_windows.cpp: where the settings folder is (settings_folder()
// and config_home() of settings.h) and the text of a file written in the
// system's default encoding.
#include <optional>
#include <string>

namespace orvane {

// `text` taken as the ANSI code page and given as UTF-8; nothing when it
// cannot be decoded so, and always nothing elsewhere than Windows, where a
// settings file is UTF-8 or unusable.
std::optional<std::string> from_ansi_code_page(const std::string& text);

} // namespace orvane
