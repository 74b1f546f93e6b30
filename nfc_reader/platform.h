#pragma once

// The few things that differ between Windows and POSIX, kept in one place.
namespace orvane {

// Line break of text this program writes: CR LF on Windows, LF elsewhere.
const char* line_break();

// Standard output for protocol lines: binary mode on Windows (so "\r\n" stays
// exactly that), and a closed pipe reported as a write error, not SIGPIPE.
void prepare_stdout_for_protocol();

// Sets a variable of this process's environment (read by libraries that are
// configured that way). Not for use while other threads may read it.
void set_environment_variable(const char* name, const char* value);

} // namespace orvane
