#include "setup/files/machine_file.h"

#include "setup/files/descriptor_posix.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// As many as the kernel follows.
constexpr int kMostLinks = 40;

MachineFile failed(MachineFile::State state, const std::string& why, const fs::path& at) {
    return {state, "", at.string() + ": " + why};
}

// Why root alone could not have made what `fd` is, or "" when only root could.
// A sticky folder is no exception: whoever may write it may add a link of
// their own, which the kernel follows unless fs.protected_symlinks is set.
std::string not_roots(int fd, bool folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (folder != S_ISDIR(st.st_mode)) return folder ? "not a folder" : "not a regular file";
    if (!folder && !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return "";
}

// The path's names, without the empty ones and ".".
void add_names(std::deque<std::string>& names, const fs::path& path) {
    std::deque<std::string> added;
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".") added.push_back(part.string());
    names.insert(names.begin(), added.begin(), added.end());
}

std::optional<std::string> link_target(int folder, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t size = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (size < 0 || static_cast<std::size_t>(size) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(size));
    return target;
}

// From / down one name at a time by descriptor, links resolved by hand, so
// that every folder on the way (those that hold a link as well as those it
// leads to) and every link is checked before anything in it is looked up,
// and nothing swapped in after a check is read.
class RootWalk {
public:
    explicit RootWalk(const fs::path& path) { add_names(names_, path); }

    // The file opened and checked, or why not (missing when it is not there).
    MachineFile open_file(Descriptor& file) {
        folders_.emplace_back(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folders_.back().get() < 0) return failed(MachineFile::State::unreadable, std::strerror(errno), where_);
        if (auto why = not_roots(folders_.back().get(), true); !why.empty())
            return failed(MachineFile::State::untrusted, "folder " + why, where_);
        while (!names_.empty()) {
            const std::string name = names_.front();
            names_.pop_front();
            if (name != "..") {
                if (auto stop = step(name, file)) return *stop;
            } else if (folders_.size() > 1) {
                folders_.pop_back();
                where_ = where_.parent_path();
            }
        }
        if (file.get() < 0) return failed(MachineFile::State::unreadable, "not a regular file", where_);
        return {MachineFile::State::read, "", ""};
    }

private:
    // Into `name`: a link followed, a folder entered, or the file opened;
    // what ends the walk when it does.
    std::optional<MachineFile> step(const std::string& name, Descriptor& file) {
        const int at = folders_.back().get();
        const fs::path here = where_ / name;
        struct stat st {};
        if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return gone(here);
        if (S_ISLNK(st.st_mode)) return follow(at, name, st, here);
        const bool last = names_.empty();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        Descriptor next(::openat(at, name.c_str(), flags));
        if (next.get() < 0) return gone(here);
        if (auto why = not_roots(next.get(), !last); !why.empty())
            return failed(MachineFile::State::untrusted, last ? why : "folder " + why, here);
        if (last) {
            file.reset(next.release());
        } else {
            folders_.emplace_back(next.release());
            where_ = here;
        }
        return std::nullopt;
    }

    std::optional<MachineFile> follow(int at, const std::string& name, const struct stat& st, const fs::path& here) {
        if (st.st_uid != 0)
            return failed(MachineFile::State::untrusted, "link owned by uid " + std::to_string(st.st_uid) + ", not root",
                          here);
        const auto target = link_target(at, name);
        if (!target) return failed(MachineFile::State::unreadable, "link cannot be read", here);
        if (++links_ > kMostLinks) return failed(MachineFile::State::unreadable, "too many links", here);
        if (fs::path(*target).is_absolute()) {
            while (folders_.size() > 1) folders_.pop_back();
            where_ = "/";
        }
        add_names(names_, *target);
        return std::nullopt;
    }

    static MachineFile gone(const fs::path& here) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return failed(MachineFile::State::unreadable, std::strerror(errno), here);
    }

    std::deque<std::string> names_;
    std::deque<Descriptor> folders_;  // from / down to where_, each checked
    fs::path where_ = "/";
    int links_ = 0;
};

} // namespace

MachineFile read_machine_file(const fs::path& path, std::uint64_t limit) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return failed(MachineFile::State::unreadable, error.message(), path);
    Descriptor file(-1);
    MachineFile opened = RootWalk(absolute).open_file(file);
    if (opened.state != MachineFile::State::read) return opened;
    auto text = read_to_end(file.get(), limit);
    if (!text) return failed(MachineFile::State::unreadable, "cannot be read whole", path);
    return {MachineFile::State::read, std::move(*text), ""};
}

} // namespace orvane
