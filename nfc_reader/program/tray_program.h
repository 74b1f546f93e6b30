#pragma once

namespace orvane {

// Linux: `orvane` is the lean program (reader core and bridge mode); every
// other mode runs in the tray program beside it, so that bridge mode maps none
// of the tray's libraries. Replaces this process with `name` from the folder
// of this program's own file (never PATH or the working directory), argv
// unchanged; returns (1, having said why on stderr) only when that fails.
int exec_tray_program(const char* name, char** argv);

} // namespace orvane
