#pragma once

// A POSIX file descriptor owned, and a descriptor read to its end: shared by
// the POSIX seam files of setup/files.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orvane {

// Closes its descriptor (when one is held, >= 0) unless it was handed on.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor();

    int get() const { return fd_; }
    // Closes the one held and holds `fd` instead.
    void reset(int fd);
    // Hands the descriptor on: no longer closed here.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The rest of what `fd` reads when it is at most `limit` bytes; nothing when
// there is more or on a read error.
std::optional<std::string> read_to_end(int fd, std::uint64_t limit);

} // namespace orvane
