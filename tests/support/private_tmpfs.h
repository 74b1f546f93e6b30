#pragma once

// File-system faults a test cannot make with permissions alone (root ignores
// them): a small tmpfs mounted over a folder, seen only by a thread with a
// mount namespace of its own (and the threads it starts). Linux, root only.

#include <filesystem>
#include <functional>
#include <string>

namespace orvane::test {

// Why a private tmpfs cannot be had here ("" when it can).
std::string private_tmpfs_unavailable();

// Mounts a tmpfs with `options` (e.g. "size=64k") on `folder` in a fresh mount
// namespace of a new thread and runs `body` on that thread. `body` returns "" when
// all went as expected, else what went wrong; that text is returned here.
// `remount_read_only` is offered to `body` to turn the mount read-only.
struct PrivateTmpfs {
    std::filesystem::path folder;
    void remount_read_only() const;
    void remount_read_write() const;
    // Fills the tmpfs to its last block with a file of its own.
    void fill_up() const;
    // Removes what fill_up() wrote.
    void free_up() const;
};
std::string run_on_private_tmpfs(const std::filesystem::path& folder, const std::string& options,
                                 const std::function<std::string(const PrivateTmpfs&)>& body);

} // namespace orvane::test
