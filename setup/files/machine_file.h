#pragma once

// A file that only the machine's administrators may write (the policy), read
// only when that holds. The one seam to the platform's calls for it:
// machine_file_posix.cpp, machine_file_windows.cpp.
#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane {

struct MachineFile {
    enum class State { missing, untrusted, unreadable, read };
    State state = State::missing;
    std::string text;     // read: the whole file
    std::string problem;  // untrusted, unreadable: why, for the log
};

// POSIX: the file, every folder down from / and every link on the way
// (resolved here, not by the kernel) must be owned by root, and neither the
// file nor a folder writable by group or others, sticky or not.
// Windows: the file and its folder owned by Administrators or SYSTEM, and no
// one else allowed to change them. A file over `limit` bytes is unreadable.
MachineFile read_machine_file(const std::filesystem::path& path, std::uint64_t limit);

} // namespace orvane
