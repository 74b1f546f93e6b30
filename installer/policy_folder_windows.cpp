// orvane-policy-folder.exe: run by the installer from its temporary folder,
// never installed.
//   orvane-policy-folder secure   makes the policy's folder (%ProgramData%\Orvane)
//                                 IT's alone: owned by Administrators, SYSTEM and
//                                 Administrators full control, Users read,
//                                 nothing inherited and no one else; a link
//                                 there is removed, not followed; an old
//                                 policy.json is deleted (it is written anew)
//   orvane-policy-folder check    whether the tray trusts policy.json as it stands
// Exit 0 when done or trusted; otherwise 1 and a line saying why.
#include "setup/files/machine_file.h"
#include "setup/settings/policy_location.h"

#include "nfc_reader/common/wide_text_windows.h"
#include "nfc_reader/common/windows_api.h"
#include <aclapi.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { if (valid()) CloseHandle(handle_); }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

class Acl {
public:
    Acl() = default;
    Acl(const Acl&) = delete;
    Acl& operator=(const Acl&) = delete;
    ~Acl() { if (acl_) LocalFree(acl_); }
    PACL* out() { return &acl_; }
    PACL get() const { return acl_; }

private:
    PACL acl_ = nullptr;
};

struct Sid {
    explicit Sid(WELL_KNOWN_SID_TYPE type) {
        DWORD size = sizeof bytes;
        ok = CreateWellKnownSid(type, nullptr, bytes, &size) != 0;
    }
    PSID get() { return bytes; }
    BYTE bytes[SECURITY_MAX_SID_SIZE] = {};
    bool ok = false;
};

int fail(const std::string& why) {
    std::printf("%s\n", why.c_str());
    return 1;
}

std::string text(const fs::path& path) { return orvane::narrow(path.c_str()); }

std::string code(DWORD error) { return " (" + std::to_string(error) + ")"; }

EXPLICIT_ACCESS_W grant(Sid& sid, DWORD rights) {
    EXPLICIT_ACCESS_W access{};
    access.grfAccessPermissions = rights;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid.get());
    return access;
}

// A link at the folder's place (a user may create one in ProgramData before
// the install) would send the rights and the policy elsewhere: it goes.
bool remove_link(const fs::path& folder) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(folder.c_str()) != 0
                                                   : DeleteFileW(folder.c_str()) != 0;
}

int secure(const fs::path& folder) {
    if (!remove_link(folder)) return fail("a link stands at " + text(folder) + " and cannot be removed" +
                                          code(GetLastError()));
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(text(folder) + " cannot be made" + code(GetLastError()));
    // Opened as itself: one made a link meanwhile is not followed.
    const Handle handle(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return fail(text(folder) + " cannot be opened" + code(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != FILE_ATTRIBUTE_DIRECTORY)
        return fail(text(folder) + " is not a plain folder");
    Sid system(WinLocalSystemSid), administrators(WinBuiltinAdministratorsSid), users(WinBuiltinUsersSid);
    if (!system.ok || !administrators.ok || !users.ok) return fail("the groups' SIDs cannot be made");
    EXPLICIT_ACCESS_W entries[] = {grant(system, FILE_ALL_ACCESS), grant(administrators, FILE_ALL_ACCESS),
                                   grant(users, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)};
    Acl acl;
    if (DWORD error = SetEntriesInAclW(3, entries, nullptr, acl.out()); error != ERROR_SUCCESS)
        return fail("the access list cannot be made" + code(error));
    // The whole list replaced and protected: no entry of the folder's own, nor
    // inherited from ProgramData (which lets Users add files), is left.
    if (DWORD error = SetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                          PROTECTED_DACL_SECURITY_INFORMATION,
                                      administrators.get(), nullptr, acl.get(), nullptr);
        error != ERROR_SUCCESS)
        return fail(text(folder) + ": its rights cannot be set" + code(error));
    const fs::path policy = folder / "policy.json";
    if (!DeleteFileW(policy.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return fail(text(policy) + " cannot be replaced" + code(GetLastError()));
    return 0;
}

// The tray's own check (read_machine_file), on the file it reads.
int check(const fs::path& policy) {
    const orvane::MachineFile file = orvane::read_machine_file(policy, 1 << 16);
    switch (file.state) {
    case orvane::MachineFile::State::read: return 0;
    case orvane::MachineFile::State::missing: return fail(text(policy) + " is missing");
    default: return fail(file.problem);
    }
}

} // namespace

int main(int argc, char** argv) {
    const fs::path policy = orvane::machine_policy_path();
    if (argc != 2 || policy.empty()) return fail("usage: orvane-policy-folder secure|check");
    const std::string_view what = argv[1];
    if (what == "secure") return secure(policy.parent_path());
    if (what == "check") return check(policy);
    return fail("usage: orvane-policy-folder secure|check");
}
