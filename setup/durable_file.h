#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

// The one place where files are written so that a crash or a power cut never
// leaves a half-written one behind. Failures throw std::filesystem::filesystem_error.
namespace orvane {

// Writes `content` to a temporary file beside `target`, flushes it to disk and
// renames it over `target`: readers see the old file or the new one, never a
// mix. A target whose owner may not write it is refused, as on Windows.
void replace_file(const std::filesystem::path& target, std::string_view content);

// As replace_file, with the content written piece by piece, so that a big file
// is never held in memory whole: `next` gives the next piece (valid until it
// is called again), an empty one at the end.
void replace_file_with(const std::filesystem::path& target, const std::function<std::string_view()>& next);

// Appends `content` to `target` (created when missing) and flushes it to disk
// before returning. A failed append leaves the file as it was.
void append_to_file(const std::filesystem::path& target, std::string_view content);

} // namespace orvane
