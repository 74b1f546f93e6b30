#include "setup/files/private_folder.h"

#include "setup/files/descriptor_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int code) {
    throw fs::filesystem_error(what, path, std::error_code(code, std::system_category()));
}

[[noreturn]] void unsafe(const std::string& what, const fs::path& path) {
    throw UnsafeFolder(what, path, std::make_error_code(std::errc::operation_not_permitted));
}

int as_fd(std::intptr_t handle) { return static_cast<int>(handle); }

struct stat status_of(int fd, const fs::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("cannot look at", path, errno);
    return st;
}

// A folder above the settings folder: whoever may write it could swap the
// folder below it for their own.
void check_on_the_way(int fd, const fs::path& path) {
    const struct stat st = status_of(fd, path);
    if (!S_ISDIR(st.st_mode)) fail("not a folder", path, ENOTDIR);
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        unsafe("folder on the way owned by another user (uid " + std::to_string(st.st_uid) + "), not used", path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        unsafe("folder on the way writable by other users, not used", path);
}

// The settings folder itself: this user's alone.
void check_own_folder(int fd, const fs::path& path) {
    const struct stat st = status_of(fd, path);
    if (!S_ISDIR(st.st_mode)) fail("not a folder", path, ENOTDIR);
    if (st.st_uid != ::geteuid())
        unsafe("folder owned by another user (uid " + std::to_string(st.st_uid) + "), not used", path);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) unsafe("folder writable by other users, not used", path);
    if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
}

// What keeps a file of the folder from being read or written: it must be a
// regular one of this user with one name (a hard link could make it another
// file's second name). "" when nothing does.
std::string problem_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    if (st.st_nlink != 1) return "a file with more than one name";
    return "";
}

// What keeps the file opened at `fd` from use, as problem_of; "" when
// nothing does, and then it is made private.
std::string problem_of_opened(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return "cannot look at";
    if (std::string problem = problem_of(st); !problem.empty()) return problem;
    if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & kPrivateMode);
    // Opened without waiting; from here on a plain blocking file.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return "";
}

// The folder's path with every link resolved, split into the part that
// exists and the folders still to be made.
std::pair<fs::path, std::vector<std::string>> resolved(const fs::path& folder) {
    if (!folder.is_absolute()) fail("not an absolute path", folder, EINVAL);
    fs::path existing = folder.lexically_normal();
    if (existing.filename().empty()) existing = existing.parent_path();
    std::vector<std::string> missing;
    for (;;) {
        if (char* real = ::realpath(existing.c_str(), nullptr)) {
            fs::path path(real);
            std::free(real);
            return {path, {missing.rbegin(), missing.rend()}};
        }
        if (errno != ENOENT || existing == existing.root_path()) fail("cannot look at", existing, errno);
        missing.push_back(existing.filename().string());
        existing = existing.parent_path();
    }
}

} // namespace

FolderFile::FolderFile(FolderFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), append_(other.append_), path_(std::move(other.path_)) {}

FolderFile& FolderFile::operator=(FolderFile&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(append_, other.append_);
    std::swap(path_, other.path_);
    return *this;
}

FolderFile::~FolderFile() { if (is_open()) ::close(as_fd(handle_)); }

bool FolderFile::is_open() const { return handle_ >= 0; }

void FolderFile::write(std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(as_fd(handle_), content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path_, errno);
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
}

void FolderFile::flush() {
    if (::fsync(as_fd(handle_)) != 0) fail("cannot flush", path_, errno);
}

std::uint64_t FolderFile::size() const {
    struct stat st {};
    if (::fstat(as_fd(handle_), &st) != 0) fail("cannot look at", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> FolderFile::read_all(std::uint64_t limit) { return read_to_end(as_fd(handle_), limit); }

std::shared_ptr<const PrivateFolder> PrivateFolder::open(const fs::path& folder) {
    const auto [existing, missing] = resolved(folder);
    std::vector<std::string> names;
    for (const auto& part : existing.relative_path()) names.push_back(part.string());
    names.insert(names.end(), missing.begin(), missing.end());

    Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) fail("cannot open", "/", errno);
    fs::path at = "/";
    if (names.empty()) check_own_folder(current.get(), at);
    else check_on_the_way(current.get(), at);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* name = names[i].c_str();
        at /= names[i];
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.get(), name, kFlags);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) fail("cannot create", at, errno);
            next = ::openat(current.get(), name, kFlags);
        }
        // A link here was not there when the path was resolved: someone is swapping.
        if (next < 0) fail(errno == ELOOP ? "a link on the way, not followed" : "cannot open", at, errno);
        current.reset(next);
        if (i + 1 == names.size()) check_own_folder(current.get(), at);
        else check_on_the_way(current.get(), at);
    }
    return std::shared_ptr<const PrivateFolder>(new PrivateFolder(folder, current.release()));
}

PrivateFolder::~PrivateFolder() { if (fd_ >= 0) ::close(fd_); }

bool PrivateFolder::still_there() const {
    struct stat held {}, named {};
    return ::fstat(fd_, &held) == 0 && held.st_nlink > 0 && ::stat(path_.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void PrivateFolder::check_private() const { check_own_folder(fd_, path_); }

FolderEntry PrivateFolder::entry(std::string_view name) const {
    struct stat st {};
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    const auto kind = S_ISREG(st.st_mode) ? FolderEntry::Kind::regular
                      : S_ISLNK(st.st_mode) ? FolderEntry::Kind::link
                                            : FolderEntry::Kind::other;
    return {kind, static_cast<unsigned>(st.st_mode & 07777)};
}

FolderFile PrivateFolder::create_new(std::string_view name, unsigned mode) const {
    FolderFile file;
    file.path_ = file_path(name);
    file.handle_ =
        ::openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!file.is_open() && errno != EEXIST) fail("cannot open", file.path_, errno);
    return file;
}

FolderFile PrivateFolder::open_for_append(std::string_view name) const {
    FolderFile file;
    file.path_ = file_path(name);
    file.append_ = true;
    file.handle_ = ::openat(fd_, std::string(name).c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateMode);
    if (!file.is_open()) fail(errno == ELOOP ? "refusing a symbolic link" : "cannot open", file.path_, errno);
    if (std::string problem = problem_of_opened(as_fd(file.handle_)); !problem.empty())
        fail(problem, file.path_, EPERM);
    return file;
}

FolderFile PrivateFolder::open_for_reading(std::string_view name) const {
    FolderFile file;
    file.path_ = file_path(name);
    file.handle_ = ::openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.is_open() && !problem_of_opened(as_fd(file.handle_)).empty()) file = FolderFile();
    return file;
}

void PrivateFolder::rename(std::string_view from, std::string_view to) const {
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0)
        fail("cannot replace", file_path(to), errno);
    ::fsync(fd_);  // the rename is durable once the folder's entry is on disk
}

bool PrivateFolder::remove(std::string_view name) const {
    if (::unlinkat(fd_, std::string(name).c_str(), 0) == 0) return true;
    if (errno == ENOENT) return false;
    fail("cannot remove", file_path(name), errno);
}

std::string PrivateFolder::file_problem(std::string_view name) const {
    const std::string file(name);
    struct stat st {};
    if (::fstatat(fd_, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "" : std::string("cannot look at: ") + std::strerror(errno);
    if (std::string problem = problem_of(st); !problem.empty()) return problem;
    // The mode is changed through a descriptor, never by a name that may have changed meanwhile.
    const Descriptor opened(::openat(fd_, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (opened.get() < 0) return errno == ENOENT ? "" : std::string("cannot open: ") + std::strerror(errno);
    if (::fstat(opened.get(), &st) != 0) return "cannot look at";
    if (std::string problem = problem_of(st); !problem.empty()) return problem;
    if ((st.st_mode & 07777) != kPrivateMode && ::fchmod(opened.get(), kPrivateMode) != 0)
        return std::string("cannot be made private: ") + std::strerror(errno);
    return "";
}

// SQLite resolves every link of a path it is given, /proc/self/fd/<fd> too,
// and SQLITE_OPEN_NOFOLLOW refuses a path that holds one, so the handle
// cannot be lent to it: it gets the held folder's path with every link
// resolved, confirmed to name the held folder. No other user can redirect
// it, every folder down to it being safe.
fs::path PrivateFolder::library_path(std::string_view name) const {
    char* real = ::realpath(path_.c_str(), nullptr);
    if (!real) fail("cannot resolve", path_, errno);
    const fs::path resolved(real);
    std::free(real);
    struct stat held {}, named {};
    if (::fstat(fd_, &held) != 0 || ::stat(resolved.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        fail("the folder's path names another folder now", path_, ESTALE);
    return resolved / std::string(name);
}

} // namespace orvane
