#include "setup/settings/settings.h"
#include "setup/settings/settings_platform.h"

#include "nfc_reader/common/windows_api.h"
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <memory>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// The user's roaming application data folder as the shell knows it.
std::optional<fs::path> roaming_app_data() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &path);
    const std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> owned(path, CoTaskMemFree);  // freed on failure too
    if (FAILED(result) || !path || !*path) return std::nullopt;
    return fs::path(path);
}

} // namespace

fs::path settings_folder() {
    // The wide environment: a user folder named outside the ANSI code page
    // would come out of the narrow one with '?' in its name.
    // Never the working directory: whoever owns that could plant the settings.
    // So a missing or relative APPDATA gives way to the shell's own folder.
    const wchar_t* appdata = _wgetenv(L"APPDATA");
    if (appdata && fs::path(appdata).is_absolute()) return fs::path(appdata) / "Orvane";
    if (auto roaming = roaming_app_data()) return *roaming / "Orvane";
    throw fs::filesystem_error("no application data folder for the settings",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

// The XDG folders are not Windows': nothing here asks for them.
fs::path config_home() {
    throw fs::filesystem_error("no XDG configuration folder on Windows",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

// A file hand-edited in Notepad of old is in the system's default text
// encoding (cp1250 on a Croatian till), not UTF-8.
std::optional<std::string> from_ansi_code_page(const std::string& text) {
    if (text.empty() || text.size() > 0x7fffffff) return std::nullopt;
    const int size = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (wide_size <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, wide.data(), wide_size);
    const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (utf8_size <= 0) return std::nullopt;
    std::string utf8(static_cast<size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr, nullptr);
    return utf8;
}

} // namespace orvane
