// The log-on entry on Windows, under wine: the link in the user's Startup
// folder (the one the installer makes) written and removed.
#include "setup/tray/desktop/auto_start_windows.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>
#include <string>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Where the link at `link` points.
std::wstring link_target(const fs::path& link) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::wstring target(MAX_PATH, L'\0');
    IShellLinkW* shell_link = nullptr;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&shell_link))) &&
        SUCCEEDED(shell_link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(link.c_str(), STGM_READ)) &&
        SUCCEEDED(shell_link->GetPath(target.data(), static_cast<int>(target.size()), nullptr, 0)))
        target.resize(wcslen(target.c_str()));
    else
        target.clear();
    if (file) file->Release();
    if (shell_link) shell_link->Release();
    CoUninitialize();
    return target;
}

TEST(AutoStartOnWindows, TheStartupLinkIsWrittenForTheProgramAndRemoved) {
    const fs::path link = auto_start_entry();
    EXPECT_EQ(link.filename(), "Orvane.lnk");
    const std::wstring folder = link.parent_path().filename().wstring();
    EXPECT_EQ(CompareStringOrdinal(folder.c_str(), -1, L"Startup", -1, TRUE), CSTR_EQUAL);  // wine: "StartUp"
    const fs::path program = running_program();
    EXPECT_TRUE(program.is_absolute()) << program.string();

    apply_auto_start(true, program);
    ASSERT_TRUE(fs::exists(link));
    EXPECT_EQ(fs::path(link_target(link)), program);
    apply_auto_start(true, program);  // again: still one link, the same
    EXPECT_EQ(fs::path(link_target(link)), program);
    apply_auto_start(false, program);
    EXPECT_FALSE(fs::exists(link));
    apply_auto_start(false, program);  // nothing to remove: no error
}

// An all-users install starts the tray from the all-users Startup folder: a
// user's own link beside it started a second tray at every log-on.
TEST(AutoStartOnWindows, NoUserLinkBesideTheAllUsersOne) {
    const fs::path link = auto_start_entry();
    const fs::path machine = machine_auto_start_entry();
    const fs::path program = running_program();
    apply_auto_start(true, program);
    ASSERT_TRUE(fs::exists(link));
    fs::create_directories(machine.parent_path());
    fs::copy_file(link, machine, fs::copy_options::overwrite_existing);

    apply_auto_start(true, program);
    EXPECT_FALSE(fs::exists(link));
    EXPECT_TRUE(fs::exists(machine)) << "the installer's link is the installer's";
    fs::remove(machine);
    apply_auto_start(true, program);
    EXPECT_TRUE(fs::exists(link));
    apply_auto_start(false, program);
}

} // namespace
} // namespace orvane
