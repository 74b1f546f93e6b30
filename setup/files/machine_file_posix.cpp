#include "setup/files/machine_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

class Handle {
public:
    explicit Handle(int fd) : fd_(fd) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { if (fd_ >= 0) ::close(fd_); }
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

MachineFile failed(MachineFile::State state, const std::string& why, const fs::path& at) {
    return {state, "", at.string() + ": " + why};
}

// Why root alone could not have made what `fd` is, or "" when only root could.
std::string not_roots(int fd, bool folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (folder != S_ISDIR(st.st_mode)) return folder ? "not a folder" : "not a regular file";
    if (!folder && !S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (shared && !(folder && (st.st_mode & S_ISVTX))) return "writable by group or others";
    return "";
}

std::optional<std::string> read_all(int fd, std::uint64_t limit) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace

MachineFile read_machine_file(const fs::path& path, std::uint64_t limit) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return failed(MachineFile::State::unreadable, std::strerror(errno), path);
    }
    const fs::path resolved(real);
    std::free(real);

    // Down from / by descriptor, so that nothing swapped in after the check is read.
    Handle at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path where = "/";
    if (at.get() < 0) return failed(MachineFile::State::unreadable, std::strerror(errno), where);
    std::vector<std::string> names;
    for (const auto& part : resolved.relative_path()) names.push_back(part.string());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (auto why = not_roots(at.get(), true); !why.empty())
            return failed(MachineFile::State::untrusted, "folder " + why, where);
        const bool last = i + 1 == names.size();
        const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(at.get(), names[i].c_str(), flags);
        where /= names[i];
        if (next < 0) {
            if (errno == ENOENT) return {};
            return failed(MachineFile::State::unreadable, std::strerror(errno), where);
        }
        at.reset(next);
    }
    if (auto why = not_roots(at.get(), false); !why.empty())
        return failed(MachineFile::State::untrusted, why, where);
    auto text = read_all(at.get(), limit);
    if (!text) return failed(MachineFile::State::unreadable, "cannot be read whole", where);
    return {MachineFile::State::read, std::move(*text), ""};
}

} // namespace orvane
