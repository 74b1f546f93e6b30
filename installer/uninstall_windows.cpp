// uninstall.exe: what the Apps entry and IT run. It returns once the removal
// is done, with the removal's exit code. NSIS's own uninstaller (here
// uninstall-core.exe, written by orvane.nsi) starts a copy of itself from
// %TEMP% and returns at once, so a management tool would take a removal still
// under way for a finished one.
//
// The core is run from a copy in a temporary folder with _?=<folder> (then it
// runs in place and returns when done, as NSIS documents for ExecWait); it
// removes everything but this running file, which then moves itself into that
// temporary folder (a running program may be renamed, not deleted; NSIS holds
// its own file open, so this one is no NSIS program) and removes the folder.
// What cannot go now goes at the next restart, and the exit code is then 3010.
#include "nfc_reader/common/windows_api.h"

#include <string>

namespace {

constexpr DWORD kRestartNeeded = 3010;  // ERROR_SUCCESS_REBOOT_REQUIRED
constexpr DWORD kFailed = 2;            // as NSIS's own "aborted"

std::wstring module_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return L"";
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);
    }
}

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// The command line after the program's own name, as given, up to a _?= of
// the caller's (NSIS takes the last one; this program adds its own).
std::wstring switches() {
    const wchar_t* line = GetCommandLineW();
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"') ++line;
        if (*line) ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    std::wstring rest = line;
    const std::size_t own = rest.rfind(L"_?=");
    if (own != std::wstring::npos && (own == 0 || rest[own - 1] == L' ')) rest.erase(own);
    return rest;
}

// A folder of this run's own under %TEMP%.
std::wstring temporary_folder() {
    wchar_t base[MAX_PATH + 1] = {};
    if (GetTempPathW(MAX_PATH + 1, base) == 0) return L"";
    for (unsigned i = 0; i < 1000; ++i) {
        const std::wstring folder =
            std::wstring(base) + L"orvane-uninstall-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(i);
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    }
    return L"";
}

DWORD run_and_wait(std::wstring command, const std::wstring& folder) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process))
        return kFailed;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = kFailed;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void at_restart(const std::wstring& path) { MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); }

// This file and its folder, once the core has removed the rest.
DWORD remove_self(const std::wstring& self, const std::wstring& folder, const std::wstring& temporary, DWORD code) {
    const std::wstring moved = temporary + L"\\uninstall.exe";
    if (MoveFileExW(self.c_str(), moved.c_str(), 0)) {
        at_restart(moved);
        at_restart(temporary);
        if (RemoveDirectoryW(folder.c_str())) return code;
    } else {
        at_restart(self);
        at_restart(temporary);
    }
    at_restart(folder);
    return code == 0 ? kRestartNeeded : code;
}

} // namespace

int main() {
    const std::wstring self = module_path();
    const std::wstring folder = folder_of(self);
    const std::wstring core = folder + L"\\uninstall-core.exe";
    const std::wstring temporary = temporary_folder();
    if (self.empty() || temporary.empty() || !exists(core)) return static_cast<int>(kFailed);
    const std::wstring copy = temporary + L"\\Un.exe";
    if (!CopyFileW(core.c_str(), copy.c_str(), FALSE)) {
        RemoveDirectoryW(temporary.c_str());
        return static_cast<int>(kFailed);
    }
    // _?= must come last and unquoted (NSIS).
    const DWORD code = run_and_wait(L"\"" + copy + L"\" " + switches() + L" _?=" + folder, temporary);
    DeleteFileW(copy.c_str());
    if (exists(core)) {
        // Not removed (refused, cancelled): nothing else changes.
        RemoveDirectoryW(temporary.c_str());
        return static_cast<int>(code);
    }
    return static_cast<int>(remove_self(self, folder, temporary, code));
}
