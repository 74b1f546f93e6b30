#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one place where files are written so that a crash or a power cut never
// leaves a half-written one behind, and where the program's files are kept
// private to their user. Failures throw std::filesystem::filesystem_error.
namespace orvane {

// A folder that another user owns or may write: whatever it holds could have
// been planted there, so it is not used.
class UnsafeFolder : public std::filesystem::filesystem_error {
public:
    using std::filesystem::filesystem_error::filesystem_error;
};

// Creates `folder` and its missing parents (0700 on POSIX) and checks that it
// is this user's alone, tightening a folder others may read; throws
// UnsafeFolder for one owned by another user or writable by others.
void make_private_folder(const std::filesystem::path& folder);

// Writes `content` to a fresh temporary file beside `target` (a unique name,
// created exclusively, 0600), flushes it to disk and renames it over `target`:
// readers see the old file or the new one, never a mix. A target whose owner
// may not write it, or a symbolic link, is refused. An existing target's
// stricter mode is kept.
void replace_file(const std::filesystem::path& target, std::string_view content);

// As replace_file, with the content written piece by piece, so that a big file
// is never held in memory whole: `next` gives the next piece (valid until it
// is called again), an empty one at the end.
void replace_file_with(const std::filesystem::path& target, const std::function<std::string_view()>& next);

// Appends `content` to `target` (created 0600 when missing, never through a
// symbolic link) and flushes it to disk before returning. A failed append
// leaves the file as it was.
void append_to_file(const std::filesystem::path& target, std::string_view content);

// The text of a regular file that is not a symbolic link (on POSIX also one
// this user owns); nothing when it is missing or unusable.
std::optional<std::string> read_own_file(const std::filesystem::path& file);

// Opens `file` for appending as append_to_file does, only to create or check
// it, so that a library opening it by name afterwards finds a private regular
// file, never a planted link. Throws like append_to_file.
void prepare_private_file(const std::filesystem::path& file);

} // namespace orvane
