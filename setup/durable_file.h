#pragma once

#include <filesystem>
#include <string_view>

// The one place where files are written so that a crash or a power cut never
// leaves a half-written one behind. Failures throw std::filesystem::filesystem_error.
namespace orvane {

// Line break of the text files this program writes: CR LF on Windows, LF elsewhere.
const char* file_line_break();

// Writes `content` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`: readers see the old file or the new one, never a
// mix. A target whose owner may not write it is refused, as on Windows.
void replace_file(const std::filesystem::path& target, std::string_view content);

// Appends `content` to `target` (created when missing) and flushes it to disk
// before returning. A failed append leaves the file as it was.
void append_to_file(const std::filesystem::path& target, std::string_view content);

} // namespace orvane
