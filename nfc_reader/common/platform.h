#pragma once

#include <chrono>
#include <cstddef>
#include <string>

// The few things that differ between Windows and POSIX, declared in one place:
// platform_posix.cpp and platform_windows.cpp define them.
namespace orvane {

// Line break of text this program writes, protocol lines and files alike: CR LF
// on Windows, LF elsewhere.
const char* line_break();

// Which of the standard descriptors 0, 1 and 2 the process was started
// without. On POSIX each missing one is opened on /dev/null, so that no file
// the program opens later (a device, a socket, a log) is taken for it and
// gets protocol lines or log lines written into it. Called first thing, once.
struct MissingStandardDescriptors {
    bool input = false, output = false, error = false;
};
MissingStandardDescriptors claim_standard_descriptors();

// Standard output for protocol lines: binary mode on Windows (so "\r\n" stays
// exactly that), and a closed pipe reported as a write error, not SIGPIPE.
void prepare_stdout_for_protocol();

// Standard input for command lines: binary mode on Windows, so that bytes
// arrive unchanged (CR LF is handled by the reader; Ctrl-Z does not end input).
// On POSIX a closed descriptor 0 is given /dev/null first, so that no file the
// program opens later (a device, a socket) is taken for its input.
void prepare_stdin_for_protocol();

// Reads up to `size` bytes of standard input, waiting for them; 0 at end of
// input and after any read error. A non-blocking descriptor is waited on
// (poll) and an interrupted read is retried.
std::size_t read_stdin(char* buffer, std::size_t size);

// True once nobody can read standard output any more (the host closed its end
// of the pipe or socket). Answers without blocking; false when it cannot tell.
bool stdout_closed_by_reader();

// Sleeps until `deadline`, never returning before it. On Windows a sleep may
// end a little early and mingw's nanosleep turns a wait below a millisecond
// into none, so a loop sleeping up to a deadline would spin just before it.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// The local wall-clock time now, as strftime writes it in `format`.
std::string local_time_text(const char* format);

// Sets a variable of this process's environment (read by libraries that are
// configured that way). Not for use while other threads may read it.
void set_environment_variable(const char* name, const char* value);

} // namespace orvane
