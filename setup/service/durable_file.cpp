#include "setup/service/durable_file.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane {

namespace fs = std::filesystem;

namespace {

using Pieces = std::function<std::string_view()>;

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::system_category()));
}

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::errc code) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

// Mode of a file this program creates: the user's alone.
constexpr unsigned kPrivateMode = 0600;

void refuse_link(const fs::path& target) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec)))
        fail("refusing a symbolic link", target, std::errc::too_many_symbolic_link_levels);
}

#ifdef _WIN32

// RAII for a Windows file handle; move-only, so that one handle is closed once.
struct File {
    HANDLE handle = INVALID_HANDLE_VALUE;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
    File& operator=(File&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }
    ~File() { if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle); }
};

void write_bytes(const File& file, const fs::path& path, std::string_view content) {
    while (!content.empty()) {
        DWORD chunk = content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
        DWORD written = 0;
        if (!WriteFile(file.handle, content.data(), chunk, &written, nullptr))
            fail("cannot write", path, static_cast<int>(GetLastError()));
        content.remove_prefix(written);
    }
}

void flush(const File& file, const fs::path& path) {
    if (!FlushFileBuffers(file.handle)) fail("cannot flush", path, static_cast<int>(GetLastError()));
}

void write_all(const File& file, const fs::path& path, std::string_view content) {
    write_bytes(file, path, content);
    flush(file, path);
}

void open_file(File& file, const fs::path& path, DWORD access, DWORD disposition) {
    file.handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) fail("cannot open", path, static_cast<int>(GetLastError()));
}

// False when `path` exists already (the caller picks another name); a
// failed write removes the file it made, and only that.
bool write_new(const fs::path& path, const Pieces& next, unsigned) {
    File file;
    file.handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
        fail("cannot open", path, static_cast<int>(error));
    }
    try {
        for (std::string_view piece = next(); !piece.empty(); piece = next()) write_bytes(file, path, piece);
        flush(file, path);
    } catch (...) {
        CloseHandle(file.handle);
        file.handle = INVALID_HANDLE_VALUE;
        DeleteFileW(path.c_str());
        throw;
    }
    return true;
}

unsigned mode_for_replacement(const fs::path&) { return kPrivateMode; }

// A virus scanner or indexer may hold the old file for a moment; a few
// short retries ride that out.
void rename_over(const fs::path& from, const fs::path& to) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
        const DWORD error = GetLastError();
        const bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (!transient || attempt == 4) fail("cannot replace", to, static_cast<int>(error));
        Sleep(50);
    }
}

// Writes go where the file ends (appends are serialised by their callers).
void append(const fs::path& path, std::string_view content) {
    File file;
    open_file(file, path, GENERIC_WRITE, OPEN_ALWAYS);
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(file.handle, &before) || !SetFilePointerEx(file.handle, before, nullptr, FILE_BEGIN))
        fail("cannot append to", path, static_cast<int>(GetLastError()));
    try {
        write_all(file, path, content);
    } catch (...) {
        // No half-written tail: back to where the file ended.
        SetFilePointerEx(file.handle, before, nullptr, FILE_BEGIN);
        SetEndOfFile(file.handle);
        throw;
    }
}

// %APPDATA% is the user's own by its access list; nothing to check here.
void make_folder(const fs::path& folder) { fs::create_directories(folder); }

void prepare_file(const fs::path& file) { refuse_link(file); }

std::optional<std::string> read_own(const fs::path& file) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return std::nullopt;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
        return text;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

#else

// RAII for a POSIX file descriptor; move-only, so that one descriptor is closed once.
struct File {
    int fd = -1;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    File& operator=(File&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~File() { if (fd >= 0) ::close(fd); }
};

void write_bytes(const File& file, const fs::path& path, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(file.fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
}

void flush(const File& file, const fs::path& path) {
    if (::fsync(file.fd) != 0) fail("cannot flush", path, errno);
}

void write_all(const File& file, const fs::path& path, std::string_view content) {
    write_bytes(file, path, content);
    flush(file, path);
}

// Opens without following a link at the last step: a link planted at one of
// the program's names must not redirect a write into another file.
void open_file(File& file, const fs::path& path, int flags, unsigned mode = kPrivateMode) {
    file.fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file.fd < 0) fail("cannot open", path, errno);
}

// A file to append to must be a regular one of this user; one that others
// may read (made by an older version) becomes private.
void check_own_regular(const File& file, const fs::path& path) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) fail("cannot look at", path, errno);
    if (!S_ISREG(st.st_mode)) fail("not a regular file", path, std::errc::invalid_argument);
    if (st.st_uid != ::geteuid()) fail("owned by another user", path, std::errc::operation_not_permitted);
    if ((st.st_mode & 077) != 0) ::fchmod(file.fd, st.st_mode & kPrivateMode);
}

// False when `path` exists already (the caller picks another name); a
// failed write removes the file it made, and only that.
bool write_new(const fs::path& path, const Pieces& next, unsigned mode) {
    File file;
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (file.fd < 0) {
        if (errno == EEXIST) return false;
        fail("cannot open", path, errno);
    }
    try {
        for (std::string_view piece = next(); !piece.empty(); piece = next()) write_bytes(file, path, piece);
        flush(file, path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return true;
}

// A private file, or the stricter mode the user gave the one replaced.
unsigned mode_for_replacement(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kPrivateMode;
    return st.st_mode & kPrivateMode;
}

// The rename itself is durable only once the folder's entry is on disk.
void sync_folder(const fs::path& folder) {
    File dir;
    dir.fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
}

void rename_over(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to, errno);
    sync_folder(to.parent_path());
}

void append(const fs::path& path, std::string_view content) {
    File file;
    open_file(file, path, O_WRONLY | O_CREAT | O_APPEND);
    check_own_regular(file, path);
    const off_t before = ::lseek(file.fd, 0, SEEK_END);
    try {
        write_all(file, path, content);
    } catch (...) {
        // No half-written tail: back to where the file ended.
        if (before >= 0 && ::ftruncate(file.fd, before) == 0) ::fsync(file.fd);
        throw;
    }
}

void make_folder(const fs::path& folder) {
    fs::path partial;
    for (const auto& part : folder) {
        if (part.empty()) continue;
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot create", partial, errno);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) fail("cannot look at", folder, errno);
    if (!S_ISDIR(st.st_mode)) fail("not a folder", folder, std::errc::not_a_directory);
    if (st.st_uid != ::geteuid())
        throw UnsafeFolder("folder owned by another user (uid " + std::to_string(st.st_uid) + "), not used",
                           folder, std::make_error_code(std::errc::operation_not_permitted));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw UnsafeFolder("folder writable by other users, not used", folder,
                           std::make_error_code(std::errc::operation_not_permitted));
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), st.st_mode & 0700);
}

void prepare_file(const fs::path& path) {
    File file;
    open_file(file, path, O_WRONLY | O_CREAT);
    check_own_regular(file, path);
}

std::optional<std::string> read_own(const fs::path& path) {
    File file;
    // O_NONBLOCK: a planted FIFO must not hang the open.
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

#endif

void refuse_read_only(const fs::path& target) {
    std::error_code ec;
    auto status = fs::status(target, ec);
    if (ec || status.type() != fs::file_type::regular) return;  // missing: fine; a folder: rename fails
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none)
        fail("cannot replace a read-only file", target, EACCES);
}

// A name nobody can guess, so that nothing can be planted there beforehand.
fs::path temporary_name(const fs::path& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix = ".tmp-";
    for (auto value = random(); suffix.size() < 5 + 16; value >>= 4) suffix += digits[value & 15];
    fs::path temporary = target;
    temporary += suffix;
    return temporary;
}

} // namespace

void make_private_folder(const fs::path& folder) { make_folder(folder); }

void replace_file(const fs::path& target, std::string_view content) {
    bool given = false;
    replace_file_with(target, [&] {
        const std::string_view piece = given ? std::string_view() : content;
        given = true;
        return piece;
    });
}

void replace_file_with(const fs::path& target, const Pieces& next) {
    refuse_link(target);
    refuse_read_only(target);
    const unsigned mode = mode_for_replacement(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temporary = temporary_name(target);
        if (!write_new(temporary, next, mode)) continue;  // not ours: left alone
        try {
            rename_over(temporary, target);
            return;
        } catch (...) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw;
        }
    }
    fail("cannot make a temporary file for", target, std::errc::file_exists);
}

void append_to_file(const fs::path& target, std::string_view content) {
    append(target, content);
}

std::optional<std::string> read_own_file(const fs::path& file) { return read_own(file); }

void prepare_private_file(const fs::path& file) { prepare_file(file); }

} // namespace orvane
