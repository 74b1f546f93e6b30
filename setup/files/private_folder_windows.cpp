#include "setup/files/private_folder.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "nfc_reader/common/windows_api.h"

// %APPDATA% is the user's own by its access list: the folder is opened by its
// wide path, each file by the folder's path and its name, and a reparse point
// (a link or a junction) at one of the program's names is never followed.
namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code) {
    throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(code), std::system_category()));
}

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t stored(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

// A regular file with one name, not a reparse point.
bool usable_file(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    if (GetFileType(handle) != FILE_TYPE_DISK) return false;
    return info.nNumberOfLinks == 1;
}

constexpr DWORD kNoFollow = FILE_FLAG_OPEN_REPARSE_POINT;

// A folder opened only to ask what it is; closed at the end of its scope.
struct FolderHandle {
    HANDLE handle;
    explicit FolderHandle(const fs::path& path)
        : handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)) {}
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle() { if (is_open()) CloseHandle(handle); }
    bool is_open() const { return handle != INVALID_HANDLE_VALUE; }
};

bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION x{}, y{};
    return GetFileInformationByHandle(a, &x) && GetFileInformationByHandle(b, &y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

// The path Windows resolved for an open folder (links and junctions
// followed), as a plain drive or UNC path.
fs::path final_path(HANDLE handle, const fs::path& for_messages) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD size = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (size == 0) fail("cannot resolve", for_messages, GetLastError());
        const bool fits = size < path.size();
        path.resize(size);  // too small: `size` is what it takes
        if (fits) break;
    }
    if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + path.substr(8);
    if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
    return path;
}

} // namespace

FolderFile::FolderFile(FolderFile&& other) noexcept
    : handle_(std::exchange(other.handle_, stored(INVALID_HANDLE_VALUE))),
      append_(other.append_),
      path_(std::move(other.path_)) {}

FolderFile& FolderFile::operator=(FolderFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(append_, other.append_);
    std::swap(path_, other.path_);
    return *this;
}

FolderFile::~FolderFile() { if (is_open()) CloseHandle(as_handle(handle_)); }

bool FolderFile::is_open() const { return as_handle(handle_) != INVALID_HANDLE_VALUE; }

void FolderFile::write(std::string_view content) {
    // Writes go where the file ends (appends are serialised by their callers).
    LARGE_INTEGER end{};
    if (append_ && !SetFilePointerEx(as_handle(handle_), end, nullptr, FILE_END))
        fail("cannot append to", path_, GetLastError());
    while (!content.empty()) {
        const DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), content.data(), chunk, &written, nullptr))
            fail("cannot write", path_, GetLastError());
        content.remove_prefix(written);
    }
}

void FolderFile::flush() {
    if (!FlushFileBuffers(as_handle(handle_))) fail("cannot flush", path_, GetLastError());
}

std::uint64_t FolderFile::size() const {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(as_handle(handle_), &size)) fail("cannot look at", path_, GetLastError());
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::optional<std::string> FolderFile::read_all(std::uint64_t limit) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), buffer, sizeof buffer, &got, nullptr)) return std::nullopt;
        if (got == 0) return text;
        if (text.size() + got > limit) return std::nullopt;
        text.append(buffer, got);
    }
}

std::shared_ptr<const PrivateFolder> PrivateFolder::open(const fs::path& folder) {
    fs::create_directories(folder);
    if (!fs::is_directory(folder)) fail("not a folder", folder, ERROR_DIRECTORY);
    return std::shared_ptr<const PrivateFolder>(new PrivateFolder(folder, -1));
}

PrivateFolder::~PrivateFolder() = default;

bool PrivateFolder::still_there() const {
    std::error_code ec;
    return fs::is_directory(path_, ec);
}

void PrivateFolder::check_private() const {}

FolderEntry PrivateFolder::entry(std::string_view name) const {
    std::error_code ec;
    const auto status = fs::symlink_status(file_path(name), ec);
    if (ec || status.type() == fs::file_type::not_found) return {};
    const DWORD attributes = GetFileAttributesW(file_path(name).c_str());
    if (status.type() == fs::file_type::symlink || (attributes != INVALID_FILE_ATTRIBUTES &&
                                                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        return {FolderEntry::Kind::link, 0};
    if (status.type() != fs::file_type::regular) return {FolderEntry::Kind::other, 0};
    const bool read_only = (status.permissions() & fs::perms::owner_write) == fs::perms::none;
    return {FolderEntry::Kind::regular, read_only ? 0400u : kPrivateMode};
}

FolderFile PrivateFolder::create_new(std::string_view name, unsigned) const {
    FolderFile file;
    file.path_ = file_path(name);
    file.handle_ = stored(CreateFileW(file.path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr));
    if (!file.is_open()) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) fail("cannot open", file.path_, error);
    }
    return file;
}

FolderFile PrivateFolder::open_for_append(std::string_view name) const {
    if (entry(name).kind == FolderEntry::Kind::link)
        fail("refusing a symbolic link", file_path(name), ERROR_CANT_ACCESS_FILE);
    FolderFile file;
    file.path_ = file_path(name);
    file.append_ = true;
    file.handle_ = stored(CreateFileW(file.path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr));
    if (!file.is_open()) fail("cannot open", file.path_, GetLastError());
    if (!usable_file(as_handle(file.handle_))) fail("not a regular file", file.path_, ERROR_CANT_ACCESS_FILE);
    return file;
}

FolderFile PrivateFolder::open_for_reading(std::string_view name) const {
    FolderFile file;
    file.path_ = file_path(name);
    file.handle_ = stored(CreateFileW(file.path_.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | kNoFollow, nullptr));
    if (file.is_open() && !usable_file(as_handle(file.handle_))) file = FolderFile();
    return file;
}

// A virus scanner or indexer may hold the old file for a moment; a few
// short retries ride that out.
void PrivateFolder::rename(std::string_view from, std::string_view to) const {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(file_path(from).c_str(), file_path(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD error = GetLastError();
        const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!transient || attempt == 4) fail("cannot replace", file_path(to), error);
        Sleep(50);
    }
}

bool PrivateFolder::remove(std::string_view name) const {
    if (DeleteFileW(file_path(name).c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    fail("cannot remove", file_path(name), error);
}

std::string PrivateFolder::file_problem(std::string_view name) const {
    const FolderEntry found = entry(name);
    if (found.kind == FolderEntry::Kind::missing) return "";
    if (found.kind == FolderEntry::Kind::link) return "a symbolic link";
    if (found.kind == FolderEntry::Kind::other) return "not a regular file";
    if (!open_for_reading(name).is_open()) return "not a file of this user's alone";
    const DWORD attributes = GetFileAttributesW(file_path(name).c_str());
    if (found.mode != kPrivateMode &&
        !SetFileAttributesW(file_path(name).c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        return "read-only";
    return "";
}

// The path a library is given is the one Windows resolved for the folder,
// confirmed to open the same folder again.
fs::path PrivateFolder::library_path(std::string_view name) const {
    const FolderHandle held(path_);
    if (!held.is_open()) fail("cannot open", path_, GetLastError());
    const fs::path resolved = final_path(held.handle, path_);
    const FolderHandle named(resolved);
    if (!named.is_open() || !same_file(held.handle, named.handle))
        fail("the folder's path names another folder now", path_, ERROR_PATH_NOT_FOUND);
    return resolved / std::string(name);
}

} // namespace orvane
