#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The settings folder held open, and every file in it reached through that
// handle, so that swapping a component of its path cannot redirect a read or
// a write. The one seam to the platform's file calls:
// private_folder_posix.cpp, private_folder_windows.cpp.
// Failures throw std::filesystem::filesystem_error.
namespace orvane {

// A folder that another user owns or may write, or one below such a folder:
// whatever it holds could have been planted there, so it is not used.
class UnsafeFolder : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// Mode of a file this program creates: the user's alone.
inline constexpr unsigned kPrivateMode = 0600;

// What a name of the folder holds, looked at without following a link.
struct FolderEntry {
    enum class Kind { missing, regular, link, other } kind = Kind::missing;
    unsigned mode = 0;  // permission bits (Windows: 0600, or 0400 when read-only)
};

// One open file of a folder; move-only, closed once.
class FolderFile {
public:
    FolderFile() = default;
    FolderFile(const FolderFile&) = delete;
    FolderFile& operator=(const FolderFile&) = delete;
    FolderFile(FolderFile&& other) noexcept;
    FolderFile& operator=(FolderFile&& other) noexcept;
    ~FolderFile();

    bool is_open() const;
    // Writes all of `content` (at the end for a file opened to append).
    void write(std::string_view content);
    // To disk.
    void flush();
    std::uint64_t size() const;
    // The rest of the file when it holds at most `limit` bytes; nothing when
    // there is more or on a read error.
    std::optional<std::string> read_all(std::uint64_t limit);

private:
    friend class PrivateFolder;
    // The descriptor (POSIX) or HANDLE (Windows); -1 when closed, as both
    // mark an invalid one.
    std::intptr_t handle_ = -1;
    bool append_ = false;  // written at the end (Windows seeks there; POSIX has O_APPEND)
    std::filesystem::path path_;  // for messages
};

class PrivateFolder {
public:
    // Creates `folder` and its missing parents (0700 on POSIX) and opens it.
    // POSIX: every folder from / down is checked as ssh checks a key's path
    // (owned by root or this user, not writable by others unless sticky), the
    // folder itself must be this user's and not writable by others (one
    // others may read is tightened to 0700); a link met on the way after the
    // path was resolved is refused. Throws UnsafeFolder for an unsafe folder.
    static std::shared_ptr<const PrivateFolder> open(const std::filesystem::path& folder);

    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    // The path it was opened by (for messages and for the Windows opens).
    const std::filesystem::path& path() const { return path_; }
    // False once the folder was removed, or its path names another one now
    // (the folder was replaced, or something was mounted on it): then it is
    // opened and checked afresh.
    bool still_there() const;
    // Checks the held folder as it is now (its owner and mode may have been
    // changed since it was opened); throws UnsafeFolder.
    void check_private() const;

    FolderEntry entry(std::string_view name) const;
    // Created exclusively, never through a link, with `mode`; a closed file
    // when the name is taken.
    FolderFile create_new(std::string_view name, unsigned mode) const;
    // For appending: created 0600 when missing, never through a link, never
    // waiting on a FIFO; must be a regular file of this user with one link
    // (one others may read becomes private).
    FolderFile open_for_append(std::string_view name) const;
    // For reading, as open_for_append checks it; a closed file when the name
    // is missing or holds anything else.
    FolderFile open_for_reading(std::string_view name) const;
    // Renames `from` over `to` and makes the change durable.
    void rename(std::string_view from, std::string_view to) const;
    // False when there was nothing to remove.
    bool remove(std::string_view name) const;
    // Why `name`, when it exists, is no file of this user's alone for a
    // library to open by name: not a regular file (a link, a folder, ...),
    // another user's, or one with more than one name; "" when it is one or
    // is missing. One of another mode is made 0600.
    std::string file_problem(std::string_view name) const;
    // A path for a library that opens files by name (SQLite and its
    // journal): `name` in the held folder's path with every link resolved
    // (a library that refuses links on the way then still takes it), once
    // that path is confirmed to name the held folder; throws when it does
    // not. Safe from other users because every folder down to it was
    // checked.
    std::filesystem::path library_path(std::string_view name) const;

private:
    PrivateFolder(std::filesystem::path path, int handle) : path_(std::move(path)), fd_(handle) {}
    std::filesystem::path file_path(std::string_view name) const { return path_ / std::string(name); }

    std::filesystem::path path_;
    int fd_ = -1;  // POSIX only
};

} // namespace orvane
