// The machine policy's Windows sources under wine: the values under
// HKLM\Software\Policies\Orvane over the file, and a file a user could write.
#include "setup/settings/policy.h"
#include "setup/settings/policy_for_tests.h"
#include "setup/settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <windows.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;

// A policy key of this test's own while it lives (tests beside it in the
// same prefix read the real one), with the values given.
class PolicyKey {
public:
    PolicyKey() : subkey_(L"Software\\Policies\\Orvane-test-" + std::to_wstring(GetCurrentProcessId())) {
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                  nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        set_policy_key_for_tests(subkey_);
    }
    ~PolicyKey() {
        set_policy_key_for_tests({});
        RegCloseKey(key_);
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, subkey_.c_str(), KEY_WOW64_64KEY, 0);
    }
    PolicyKey(const PolicyKey&) = delete;
    PolicyKey& operator=(const PolicyKey&) = delete;

    void set(const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ) const {
        const std::wstring data = text + L'\0';
        EXPECT_EQ(RegSetValueExW(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                 static_cast<DWORD>(data.size() * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

private:
    std::wstring subkey_;
    HKEY key_ = nullptr;
};

// A policy file in the user's temporary folder: the user owns it.
class UsersPolicyFile {
public:
    explicit UsersPolicyFile(const std::string& text) : folder_(fs::temp_directory_path() / "orvane-policy-test") {
        fs::create_directories(folder_);
        std::ofstream(folder_ / "policy.json", std::ios::binary) << text;
        set_policy_path_for_tests(folder_ / "policy.json");
    }
    ~UsersPolicyFile() {
        set_policy_path_for_tests({});
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    UsersPolicyFile(const UsersPolicyFile&) = delete;
    UsersPolicyFile& operator=(const UsersPolicyFile&) = delete;

private:
    fs::path folder_;
};

TEST(PolicyOnWindows, TheFileIsInProgramData) {
    const auto path = policy_path().wstring();
    EXPECT_NE(path.find(L"\\Orvane\\policy.json"), std::wstring::npos);
    EXPECT_EQ(CompareStringOrdinal(path.c_str(), 15, L"C:\\ProgramData\\", 15, TRUE), CSTR_EQUAL)
        << fs::path(path).string();
}

TEST(PolicyOnWindows, RegistryValuesAreDefaultsAndLockedAsAMultiString) {
    test::TempAppData appdata;
    appdata.write_config(R"({"api_url": "https://own", "location": "Ulaz", "company_id": "firma-own"})");
    set_policy_path_for_tests(appdata.root() / "no-policy.json");
    PolicyKey key;
    key.set(L"api_url", L"https://it.example/api");
    key.set(L"location", L"Skladi\u0161te");
    key.set(L"device_name", L"*");
    key.set(L"company_id", L"firma-7");
    key.set(L"locked", std::wstring(L"api_url\0proxy\0company_id", 24), REG_MULTI_SZ);
    const Settings settings = load_config();
    set_policy_path_for_tests({});
    EXPECT_EQ(api_url_setting(settings), "https://it.example/api");
    EXPECT_EQ(location_setting(settings), "Ulaz");  // not locked: the user's own
    EXPECT_EQ(text_member(settings, "device_name"), "*");
    EXPECT_EQ(text_member(settings, "company_id"), "firma-7");  // locked: over the user's own
}

// Any user may make C:\ProgramData\Orvane before the installer does; what
// they put there is not IT's.
TEST(PolicyOnWindows, AFileAUserOwnsIsIgnoredWithAWarning) {
    test::TempAppData appdata;
    appdata.write_config(R"({"api_url": "https://own"})");
    UsersPolicyFile file(R"({"api_url": "https://planted", "locked": ["api_url"]})");
    test::LogCapture log;
    EXPECT_EQ(api_url_setting(load_config()), "https://own");
    EXPECT_EQ(log.text().rfind("warning policy: ", 0), 0u) << log.text();
    EXPECT_NE(log.text().find("not owned by the administrators"), std::string::npos) << log.text();
}

} // namespace
} // namespace orvane
