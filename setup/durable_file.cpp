/*
 * Replaces and extends files so that an error midway leaves the former content in place, with one
 * set of helpers for Windows and one for POSIX under the same names. A replacement checks the
 * target, fills and flushes a temporary file beside it, and only then renames that over the
 * target. An append works on the file itself, so it notes the old length first and cuts back to it
 * on error. Errors are thrown through fail, and the File objects close their handles as the
 * exception passes.
 */
#include "setup/durable_file.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::system_category()));
}

#ifdef _WIN32

// RAII for a Windows file handle.
struct File {
    // CreateFileW reports failure with this value, not with null. Pass File by reference only: a
    // copy would close the same handle twice.
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~File() { if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle); }
};

void write_bytes(const File& file, const fs::path& path, std::string_view content) {
    while (!content.empty()) {
        // WriteFile counts in a DWORD, so big content goes in chunks of at most 1 GiB: 2.5 GiB
        // takes chunks of 1, 1 and 0.5.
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

void open_file(File& file, const fs::path& path, DWORD access, DWORD disposition) {
    // Others may read the file while it is open here, but not write, rename or delete it.
    file.handle = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file.handle == INVALID_HANDLE_VALUE) fail("cannot open", path, static_cast<int>(GetLastError()));
}

void write_all(const File& file, const fs::path& path, std::string_view content) {
    write_bytes(file, path, content);
    flush(file, path);
}

void create_new(File& file, const fs::path& path) { open_file(file, path, GENERIC_WRITE, CREATE_ALWAYS); }

// A virus scanner or indexer may hold the old file for a moment; a few
// short retries ride that out.
void rename_over(const fs::path& from, const fs::path& to) {
    // Five attempts with four pauses of 50 ms between them, so a lasting lock is reported after
    // about 200 ms; other errors are thrown at once.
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
    // The size found here is both the place to write and the length to go back to.
    if (!GetFileSizeEx(file.handle, &before) || !SetFilePointerEx(file.handle, before, nullptr, FILE_BEGIN))
        fail("cannot append to", path, static_cast<int>(GetLastError()));
    try {
        write_all(file, path, content);
    } catch (...) {
        // No half-written tail: back to where the file ended.
        SetFilePointerEx(file.handle, before, nullptr, FILE_BEGIN);
        // Cuts the file at the current position, which is why the pointer is moved back first.
        SetEndOfFile(file.handle);
        throw;
    }
}

#else

// RAII for a POSIX file descriptor.
struct File {
    // Zero is a valid descriptor, so -1 stands for no file.
    int fd = -1;
    ~File() { if (fd >= 0) ::close(fd); }
};

void write_bytes(const File& file, const fs::path& path, std::string_view content) {
    while (!content.empty()) {
        ssize_t written = ::write(file.fd, content.data(), content.size());
        if (written < 0) {
            // A signal arrived before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        // write may take fewer bytes than asked; the loop goes on with the rest.
        content.remove_prefix(static_cast<size_t>(written));
    }
}

void flush(const File& file, const fs::path& path) {
    if (::fsync(file.fd) != 0) fail("cannot flush", path, errno);
}

void open_file(File& file, const fs::path& path, int flags) {
    file.fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (file.fd < 0) fail("cannot open", path, errno);
}

void write_all(const File& file, const fs::path& path, std::string_view content) {
    write_bytes(file, path, content);
    flush(file, path);
}

void create_new(File& file, const fs::path& path) { open_file(file, path, O_WRONLY | O_CREAT | O_TRUNC); }

// The rename itself is durable only once the folder's entry is on disk.
void sync_folder(const fs::path& folder) {
    File dir;
    // An empty parent path means a bare file name, hence the current folder. Errors here are not
    // reported, because the rename has already taken place.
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
    // O_APPEND already sends each write to the end; this call only learns the length to restore.
    const off_t before = ::lseek(file.fd, 0, SEEK_END);
    try {
        write_all(file, path, content);
    } catch (...) {
        // No half-written tail: back to where the file ended.
        if (before >= 0 && ::ftruncate(file.fd, before) == 0) ::fsync(file.fd);
        throw;
    }
}

#endif

// The file is closed on return, before the rename: on Windows the open handle would block it. One
// flush after the last piece covers them all.
void write_new(const fs::path& path, const std::function<std::string_view()>& next) {
    File file;
    create_new(file, path);
    for (std::string_view piece = next(); !piece.empty(); piece = next()) write_bytes(file, path, piece);
    flush(file, path);
}

// POSIX rename asks for write permission on the folder, not on the file, so without this check a
// read-only target would be replaced.
void refuse_read_only(const fs::path& target) {
    std::error_code ec;
    auto status = fs::status(target, ec);
    if (ec || status.type() != fs::file_type::regular) return;  // missing: fine; a folder: rename fails
    if ((status.permissions() & fs::perms::owner_write) == fs::perms::none)
        fail("cannot replace a read-only file", target, EACCES);
}

} // namespace

void replace_file(const fs::path& target, std::string_view content) {
    // The content is handed over once, then an empty piece ends the loop in write_new. Empty
    // content ends it at once and gives an empty file.
    bool given = false;
    replace_file_with(target, [&] {
        const std::string_view piece = given ? std::string_view() : content;
        given = true;
        return piece;
    });
}

void replace_file_with(const fs::path& target, const std::function<std::string_view()>& next) {
    refuse_read_only(target);
    fs::path temporary = target;
    // The name is fixed for each target, so two replacements of one target must not overlap. A
    // leftover from a crash is overwritten by the next replacement.
    temporary += ".tmp";
    try {
        write_new(temporary, next);
        rename_over(temporary, target);
    } catch (...) {
        // Taking an error code keeps a failed removal from throwing in place of the original
        // error.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void append_to_file(const fs::path& target, std::string_view content) {
    append(target, content);
}

} // namespace orvane
