// The platform calls on Windows.
#include "nfc_reader/common/platform.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace orvane {

const char* line_break() { return "\r\n"; }

// Claiming them is for POSIX alone (see platform.h): none is reported missing.
MissingStandardDescriptors claim_standard_descriptors() { return {}; }

void prepare_stdout_for_protocol() { _setmode(_fileno(stdout), _O_BINARY); }

void prepare_stdin_for_protocol() { _setmode(_fileno(stdin), _O_BINARY); }

std::size_t read_stdin(char* buffer, std::size_t size) {
    const int got = _read(0, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

void sleep_until(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    // Never less than a millisecond: mingw's nanosleep makes a shorter wait none at all.
    constexpr Clock::duration kShortestSleep = std::chrono::milliseconds(1);
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        std::this_thread::sleep_for(std::max(deadline - now, kShortestSleep));
    }
}

bool stdout_closed_by_reader() {
    return false;  // a failed write still ends the mode
}

void set_environment_variable(const char* name, const char* value) { _putenv_s(name, value); }

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &local));
}

} // namespace orvane
