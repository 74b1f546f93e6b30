#pragma once

#include <chrono>

// The few things that differ between Windows and POSIX, kept in one place.
namespace orvane {

// Line break of text this program writes: CR LF on Windows, LF elsewhere.
const char* line_break();

// Standard output for protocol lines: binary mode on Windows (so "\r\n" stays
// exactly that), and a closed pipe reported as a write error, not SIGPIPE.
void prepare_stdout_for_protocol();

// Standard input for command lines: binary mode on Windows, so that bytes
// arrive unchanged (CR LF is handled by the reader; Ctrl-Z does not end input).
void prepare_stdin_for_protocol();

// True once nobody can read standard output any more (the host closed its end
// of the pipe or socket). Answers without blocking; false when it cannot tell.
bool stdout_closed_by_reader();

// Sleeps until `deadline`, never returning before it. On Windows a sleep may
// end a little early and mingw's nanosleep turns a wait below a millisecond
// into none, so a loop sleeping up to a deadline would spin just before it.
void sleep_until(std::chrono::steady_clock::time_point deadline);

// Sets a variable of this process's environment (read by libraries that are
// configured that way). Not for use while other threads may read it.
void set_environment_variable(const char* name, const char* value);

} // namespace orvane
