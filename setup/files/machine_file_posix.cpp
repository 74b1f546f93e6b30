#include "setup/files/machine_file.h"

#include "setup/files/descriptor_posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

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
    Descriptor at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    auto text = read_to_end(at.get(), limit);
    if (!text) return failed(MachineFile::State::unreadable, "cannot be read whole", where);
    return {MachineFile::State::read, std::move(*text), ""};
}

} // namespace orvane
