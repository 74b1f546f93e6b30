/*
 * Runs a test body on a thread that has left the process's shared namespaces, and offers two
 * changes to make from inside it. The outcome travels as text: empty for success, otherwise the
 * reason, whether a system call failed or the body threw. The CA and address helpers change
 * whatever namespace the calling thread is in, so they belong inside a body started with the
 * matching flag; they throw on failure, which the runner turns into text.
 */
#include "tests/support/private_namespace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace orvane::test {

namespace {

// Debian's libcurl reads this bundle when no CA is named.
constexpr char kCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

} // namespace

std::string private_namespaces_unavailable() {
    if (geteuid() != 0) return "needs root (private mount and network namespaces)";
    return "";
}

std::string run_in_private_namespaces(int flags, const std::function<std::string()>& body) {
    // A thread, not a forked child: a child of this threaded process may start no threads.
    std::string result;
    // unshare moves just this thread. The join at once keeps the captured references valid and the
    // result complete before it is read.
    std::thread([&] {
        if (::unshare(flags) != 0) {
            result = errno_text("unshare");
            return;
        }
        // A new mount namespace inherits shared propagation, so without this a mount made here
        // could appear outside.
        if ((flags & CLONE_NEWNS) && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            result = errno_text("make mounts private");
            return;
        }
        // An exception that left the thread's function would end the whole test program.
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::string("unexpected exception: ") + e.what();
        }
    }).join();
    return result;
}

void trust_here(const std::string& certificate_pem) {
    std::stringstream bundle;
    bundle << std::ifstream(kCaBundle, std::ios::binary).rdbuf() << "\n" << certificate_pem;
    std::string copy = (std::filesystem::temp_directory_path() / "orvane-ca-XXXXXX").string();
    const int fd = ::mkstemp(copy.data());
    if (fd < 0) throw std::runtime_error(errno_text("mkstemp"));
    ::close(fd);
    // The unnamed stream closes at the end of this statement, so the copy is complete before it is
    // mounted.
    std::ofstream(copy, std::ios::binary) << bundle.str();
    const int bound = ::mount(copy.c_str(), kCaBundle, nullptr, MS_BIND, nullptr);
    // Removing the file may change errno, and the message below needs mount's value.
    const int saved = errno;
    std::filesystem::remove(copy);  // the mount keeps it while this namespace lives
    errno = saved;
    if (bound != 0) throw std::runtime_error(errno_text("bind the CA bundle"));
}

void add_local_address(const std::string& address) {
    const std::string command = "ip link set lo up && ip addr add " + address + "/32 dev lo";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot run: " + command);
}

} // namespace orvane::test
