/*
 * Writes or removes the shortcut in the user's Startup folder that starts the tray at log-on. The
 * setting and the presence of an all-users link together decide which of the two happens. Writing
 * goes through the shell's COM link object, held by small scope classes that release it on every
 * path out. A failed COM or known-folder call becomes an exception that names the step.
 */
#include "setup/tray/desktop/auto_start_windows.h"

#include "nfc_reader/common/windows_api.h"
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// COM on this thread while it lives (Qt may have set it up already: then
// this only counts once more).
class ComScope {
public:
    ComScope() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    // A repeated initialisation returns S_FALSE, which counts as success and needs its own
    // CoUninitialize; a refused one must not be balanced.
    ~ComScope() { if (SUCCEEDED(result_)) CoUninitialize(); }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT result_;
};

template <class Interface>
class ComPointer {
public:
    ComPointer() = default;
    ~ComPointer() { if (pointer_) pointer_->Release(); }
    // A copy would release the same reference twice.
    ComPointer(const ComPointer&) = delete;
    ComPointer& operator=(const ComPointer&) = delete;
    Interface* operator->() const { return pointer_; }
    Interface** out() { return &pointer_; }
    void** out_void() { return reinterpret_cast<void**>(&pointer_); }

private:
    Interface* pointer_ = nullptr;
};

void check(HRESULT result, const char* what) {
    if (FAILED(result))
        throw std::runtime_error(std::string("auto-start link: ") + what + " failed (0x" +
                                 std::to_string(static_cast<unsigned long>(result)) + ")");
}

// The link the installer makes for the installing user, pointing at `program`.
void write_link(const fs::path& link, const fs::path& program) {
    // Declared before the pointers so that it is destroyed last: they must release their objects
    // while COM is still up.
    const ComScope com;
    ComPointer<IShellLinkW> shell_link;
    check(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, shell_link.out_void()),
          "CoCreateInstance");
    check(shell_link->SetPath(program.c_str()), "SetPath");
    check(shell_link->SetWorkingDirectory(program.parent_path().c_str()), "SetWorkingDirectory");
    ComPointer<IPersistFile> file;
    check(shell_link->QueryInterface(IID_IPersistFile, file.out_void()), "QueryInterface");
    fs::create_directories(link.parent_path());
    check(file->Save(link.c_str(), TRUE), "Save");
}

fs::path known_folder(REFKNOWNFOLDERID id, DWORD flags) {
    PWSTR folder = nullptr;
    const HRESULT result = SHGetKnownFolderPath(id, flags, nullptr, &folder);
    // The path is built only on success, and the buffer is freed before check() can throw.
    fs::path path = SUCCEEDED(result) ? fs::path(folder) : fs::path();
    CoTaskMemFree(folder);
    check(result, "SHGetKnownFolderPath");
    return path;
}

// The installer's link for every user (an all-users install): it starts the
// tray already, and a user's own link beside it would start a second one.
bool machine_link_exists() {
    std::error_code error;
    return fs::exists(machine_auto_start_entry(), error);
}

} // namespace

fs::path auto_start_entry() { return known_folder(FOLDERID_Startup, KF_FLAG_CREATE) / "Orvane.lnk"; }

fs::path machine_auto_start_entry() { return known_folder(FOLDERID_CommonStartup, 0) / "Orvane.lnk"; }

fs::path running_program() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetModuleFileNameW");
        // A full buffer means the name was cut: 260 characters returned for a size of 260 leads to
        // another try with 520.
        if (length < path.size()) return fs::path(path.substr(0, length));
        path.resize(path.size() * 2);
    }
}

void apply_auto_start(bool enabled, const fs::path& program) {
    const fs::path link = auto_start_entry();
    // With an all-users link present, even `true` removes the user's own link. Removing a link
    // that is not there is no error.
    if (enabled && !machine_link_exists()) write_link(link, program);
    else fs::remove(link);
}

} // namespace orvane
