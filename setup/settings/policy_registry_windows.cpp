/*
 * Collects the policy's registry values into one JSON object shaped like the policy file, which
 * load_policy lays over the file's members. registry_policy opens the key once, asks for each
 * known member by its expected type, and leaves out whatever is absent or of another type. Key
 * closes the handle when the call returns, and text passes from UTF-16 to UTF-8 on the way.
 */
#include "setup/settings/policy_registry.h"

#include "setup/settings/policy.h"
#include "setup/settings/policy_for_tests.h"

#include "nfc_reader/common/windows_api.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace {

// Read under the policy's lock (load_policy), as tests set it.
std::wstring& key_for_tests() {
    static std::wstring subkey;
    return subkey;
}

class Key {
public:
    Key() {
        const std::wstring subkey = key_for_tests().empty() ? L"Software\\Policies\\Orvane" : key_for_tests();
        // The 64-bit view, whichever build reads it: where Group Policy writes.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    // A copy would close the same handle a second time.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { if (key_) RegCloseKey(key_); }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::string utf8(const std::wstring& wide) {
    // On Windows a path holds wide characters, so this converts without going through the ANSI
    // code page.
    const auto text = std::filesystem::path(wide).u8string();
    return std::string(text.begin(), text.end());
}

// The value's characters (a multi-string's with its NULs), or nothing.
std::optional<std::wstring> value_of(HKEY key, const std::wstring& name, DWORD type) {
    DWORD bytes = 0;
    if (RegGetValueW(key, nullptr, name.c_str(), type, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
    // The first call gave only the size; the extra character keeps the buffer non-empty when that
    // is 0. "abc" with its NUL takes 8 bytes, so the text is cut back to 4 characters below. A
    // value that grew between the two calls gives nothing.
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(key, nullptr, name.c_str(), type, nullptr, data.data(), &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    data.resize(bytes / sizeof(wchar_t));
    return data;
}

// L"a\0b\0\0" gives "a" and "b"; the empty string that ends the list is skipped.
std::vector<std::string> strings_of(const std::wstring& multi) {
    std::vector<std::string> strings;
    std::size_t start = 0;
    while (start < multi.size()) {
        const std::size_t end = multi.find(L'\0', start);
        const std::wstring one = multi.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!one.empty()) strings.push_back(utf8(one));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return strings;
}

} // namespace

void set_policy_key_for_tests(const std::wstring& subkey) { key_for_tests() = subkey; }

nlohmann::ordered_json registry_policy() {
    auto values = nlohmann::ordered_json::object();
    const Key key;
    if (!key.get()) return values;
    for (const char* member : kPolicyMembers) {
        const std::wstring name(member, member + std::char_traits<char>::length(member));
        if (auto text = value_of(key.get(), name, RRF_RT_REG_SZ)) {
            while (!text->empty() && text->back() == L'\0') text->pop_back();
            values[member] = utf8(*text);
        }
    }
    for (const char* flag : kPolicyFlags) {
        const std::wstring name(flag, flag + std::char_traits<char>::length(flag));
        DWORD value = 0;
        DWORD bytes = sizeof value;
        if (RegGetValueW(key.get(), nullptr, name.c_str(), RRF_RT_REG_DWORD, nullptr, &value, &bytes) == ERROR_SUCCESS)
            values[flag] = value != 0;
    }
    if (auto locked = value_of(key.get(), L"locked", RRF_RT_REG_MULTI_SZ)) values["locked"] = strings_of(*locked);
    return values;
}

} // namespace orvane
