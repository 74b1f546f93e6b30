#include "setup/files/descriptor_posix.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace orvane {

Descriptor::~Descriptor() { if (fd_ >= 0) ::close(fd_); }

void Descriptor::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<std::string> read_to_end(int fd, std::uint64_t limit) {
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return text;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;  // grew past the bound
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace orvane
