// What Windows' own shell APIs say about an installed program, for the
// installer tests under wine:
//   shell_probe link <file.lnk>   the shortcut's target path
//   shell_probe version <file>    the ProductVersion of its version resource
//   shell_probe icons <file>      how many icons it carries
//   shell_probe exec <file>       runs the command line in the UTF-8 file as
//                                 given (wine would quote and escape argv),
//                                 and exits with its exit code
// Prints one line; exit 1 when Windows cannot tell.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int print(const std::wstring& text) {
    std::printf("%ls\n", text.c_str());
    return 0;
}

int link_target(const wchar_t* path) {
    if (FAILED(CoInitialize(nullptr))) return 1;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    wchar_t target[MAX_PATH] = {};
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IShellLinkW, reinterpret_cast<void**>(&link))) &&
              SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
              SUCCEEDED(file->Load(path, STGM_READ)) &&
              SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, 0));
    if (file) file->Release();
    if (link) link->Release();
    CoUninitialize();
    return ok ? print(target) : 1;
}

int product_version(const wchar_t* path) {
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) return 1;
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) return 1;
    struct Translation { WORD language, codepage; }* translation = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translation), &length) || length < sizeof *translation)
        return 1;
    wchar_t key[64];
    std::swprintf(key, 64, L"\\StringFileInfo\\%04x%04x\\ProductVersion", translation->language,
                  translation->codepage);
    wchar_t* value = nullptr;
    if (!VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&value), &length)) return 1;
    return print(value);
}

int icon_count(const wchar_t* path) {
    UINT count = ExtractIconExW(path, -1, nullptr, nullptr, 0);
    return print(std::to_wstring(count));
}

// A management tool hands the installer one command line, quotes included.
int run_command_line(const wchar_t* file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return 1;
    std::string utf8((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                     nullptr, 0);
    if (length <= 0) return 1;
    std::wstring command(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), command.data(), length);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 1;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    print(std::to_wstring(code));
    return static_cast<int>(code);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    std::wstring what = argv[1];
    if (what == L"link") return link_target(argv[2]);
    if (what == L"version") return product_version(argv[2]);
    if (what == L"icons") return icon_count(argv[2]);
    if (what == L"exec") return run_command_line(argv[2]);
    return 2;
}
