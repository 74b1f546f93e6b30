#include "tests/support/private_tmpfs.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvane::test {

namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

} // namespace

std::string private_tmpfs_unavailable() {
    if (geteuid() != 0) return "needs root (a private mount namespace with a tmpfs)";
    return "";
}

void PrivateTmpfs::remount_read_only() const {
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error(errno_text("remount read-only"));
}

void PrivateTmpfs::fill_up() const {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {}
}

std::string run_on_private_tmpfs(const std::filesystem::path& folder, const std::string& options,
                                 const std::function<std::string(const PrivateTmpfs&)>& body) {
    std::filesystem::create_directories(folder);
    int report[2];
    if (::pipe(report) != 0) return errno_text("pipe");
    const pid_t child = ::fork();
    if (child < 0) return errno_text("fork");
    if (child == 0) {
        ::close(report[0]);
        std::string result;
        try {
            if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error(errno_text("unshare"));
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                throw std::runtime_error(errno_text("make mounts private"));
            // A settings folder is private: tmpfs's own default would be 1777.
            const std::string private_options = "mode=0700," + options;
            if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, private_options.c_str()) != 0)
                throw std::runtime_error(errno_text("mount tmpfs"));
            result = body(PrivateTmpfs{folder});
        } catch (const std::exception& e) {
            result = std::string("unexpected exception: ") + e.what();
        }
        write_all(report[1], result);
        ::_exit(0);
    }
    ::close(report[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child process died";
    return result;
}

} // namespace orvane::test
