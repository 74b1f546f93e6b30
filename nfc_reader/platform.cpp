/*
 * Hides differences between Windows and POSIX behind plain functions, the branch being chosen at
 * compile time.
 */
#include "nfc_reader/platform.h"

#include <cstdlib>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#else
#include <csignal>
#endif

namespace orvane {

const char* line_break() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

void prepare_stdout_for_protocol() {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#else
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

void set_environment_variable(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    // The 1 replaces a value already set, as _putenv_s does.
    setenv(name, value, 1);
#endif
}

} // namespace orvane
