/*
 * Finds the running executable through /proc/self/exe and execs its sibling `name`; when that
 * succeeds, nothing after execv runs.
 */
#include "nfc_reader/program/tray_program.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvane {

int exec_tray_program(const char* name, char** argv) {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path silently, so a completely filled buffer counts as failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        std::fprintf(stderr, "orvane: cannot find this program's own file: %s\n", std::strerror(errno));
        return 1;
    }
    path.resize(static_cast<std::size_t>(length));
    // Keeps the slash: /opt/a/orvane becomes /opt/a/ plus `name`.
    path = path.substr(0, path.rfind('/') + 1) + name;
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "orvane: cannot start %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
}

} // namespace orvane
