/*
 * Gives a test body a small file system that it can fill, empty and switch between read-only and
 * writable. The folder is made in the ordinary tree and stays there; the mount over it goes with
 * the namespace. The methods find the tmpfs by path alone, so they must be called from the body's
 * thread or one it started: elsewhere the same path is the plain folder.
 */
#include "tests/support/private_tmpfs.h"

#include "tests/support/private_namespace.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <unistd.h>

namespace orvane::test {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

std::string private_tmpfs_unavailable() {
    if (geteuid() != 0) return "needs root (a private mount namespace with a tmpfs)";
    return "";
}

void PrivateTmpfs::remount_read_only() const {
    // Fails as busy while a file on the mount is open for writing.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error(errno_text("remount read-only"));
}

void PrivateTmpfs::remount_read_write() const {
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, nullptr) != 0)
        throw std::runtime_error(errno_text("remount read-write"));
}

// With no filler there this does nothing.
void PrivateTmpfs::free_up() const { std::filesystem::remove(folder / "filler"); }

void PrivateTmpfs::fill_up() const {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    // The flush hands each block to the kernel, so the first one that finds no space ends the
    // loop: with size=64k, after at most 16 blocks of 4096 bytes.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
}

std::string run_on_private_tmpfs(const std::filesystem::path& folder, const std::string& options,
                                 const std::function<std::string(const PrivateTmpfs&)>& body) {
    std::filesystem::create_directories(folder);
    return run_in_private_namespaces(CLONE_NEWNS, [&] {
        // A settings folder is private: tmpfs's own default would be 1777.
        const std::string private_options = "mode=0700," + options;
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, private_options.c_str()) != 0)
            return errno_text("mount tmpfs");
        return body(PrivateTmpfs{folder});
    });
}

} // namespace orvane::test
