#include "setup/files/machine_file.h"

#include "nfc_reader/common/windows_api.h"
#include <aclapi.h>

#include <optional>
#include <string>

namespace orvane {

namespace fs = std::filesystem;

namespace {

class FileHandle {
public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { if (valid()) CloseHandle(handle_); }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

// A security descriptor as GetSecurityInfo hands it out.
class Descriptor {
public:
    Descriptor() = default;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { if (descriptor_) LocalFree(descriptor_); }
    PSECURITY_DESCRIPTOR* out() { return &descriptor_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

bool is_administrative(PSID sid) {
    return IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || IsWellKnownSid(sid, WinLocalSystemSid);
}

// Rights that let the holder change what the object says or put another in its place.
constexpr DWORD kFileWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
constexpr DWORD kFolderWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
constexpr DWORD kAnyWrites = WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL;

// Why someone other than the administrators could change the object, or "".
std::string not_administrators(HANDLE handle, bool folder) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    Descriptor descriptor;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, descriptor.out()) != ERROR_SUCCESS)
        return "its security cannot be read";
    if (!owner || !is_administrative(owner)) return "not owned by the administrators";
    if (!dacl) return "anyone may change it (no access list)";
    const DWORD writes = kAnyWrites | (folder ? kFolderWrites : kFileWrites);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return "its access list cannot be read";
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if ((allowed->Mask & writes) != 0 && !is_administrative(sid)) return "others may change it";
    }
    return "";
}

HANDLE open_for_check(const fs::path& path, bool folder) {
    return CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, folder ? FILE_FLAG_BACKUP_SEMANTICS : FILE_ATTRIBUTE_NORMAL, nullptr);
}

MachineFile failed(MachineFile::State state, const std::string& why, const fs::path& at) {
    const auto name = at.u8string();
    return {state, "", std::string(name.begin(), name.end()) + ": " + why};
}

std::optional<std::string> read_all(HANDLE handle, std::uint64_t limit) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle, &size) || static_cast<std::uint64_t>(size.QuadPart) > limit) return std::nullopt;
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!text.empty() && (!ReadFile(handle, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
                          got != text.size()))
        return std::nullopt;
    return text;
}

} // namespace

MachineFile read_machine_file(const fs::path& path, std::uint64_t limit) {
    // The folder is held open while the file is checked and read, so it cannot be swapped meanwhile.
    const FileHandle folder(open_for_check(path.parent_path(), true));
    if (!folder.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return failed(MachineFile::State::unreadable, "folder cannot be opened (" + std::to_string(error) + ")", path);
    }
    if (auto why = not_administrators(folder.get(), true); !why.empty())
        return failed(MachineFile::State::untrusted, "folder " + why, path.parent_path());
    const FileHandle file(open_for_check(path, false));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {};
        return failed(MachineFile::State::unreadable, "cannot be opened (" + std::to_string(error) + ")", path);
    }
    if (auto why = not_administrators(file.get(), false); !why.empty())
        return failed(MachineFile::State::untrusted, why, path);
    auto text = read_all(file.get(), limit);
    if (!text) return failed(MachineFile::State::unreadable, "cannot be read whole", path);
    return {MachineFile::State::read, std::move(*text), ""};
}

} // namespace orvane
