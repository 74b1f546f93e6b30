#pragma once

#include "setup/files/private_folder.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The one place where files are written so that a crash or a power cut never
// leaves a half-written one behind, and where the program's files are kept
// private to their user: every file is reached through its folder's handle
// (setup/files/private_folder.h). Failures throw
// std::filesystem::filesystem_error (UnsafeFolder for a folder not used).
namespace orvane {

// `folder` created and held open (see PrivateFolder::open): the same handle
// for the same path for as long as the folder is there, its own owner and
// mode checked again at every call.
std::shared_ptr<const PrivateFolder> private_folder(const std::filesystem::path& folder);

// Writes `content` to a fresh temporary file beside `name` (a unique name,
// created exclusively, 0600), flushes it to disk and renames it over `name`:
// readers see the old file or the new one, never a mix. A target whose owner
// may not write it, or a symbolic link, is refused. An existing target's
// stricter mode is kept.
void replace_file(const PrivateFolder& folder, std::string_view name, std::string_view content);

// As replace_file, with the content written piece by piece, so that a big file
// is never held in memory whole: `next` gives the next piece (valid until it
// is called again), an empty one at the end.
void replace_file_with(const PrivateFolder& folder, std::string_view name,
                       const std::function<std::string_view()>& next);

// The text of a file as PrivateFolder::open_for_reading accepts it, read
// without blocking; nothing when it is missing, unusable or larger than
// `limit` bytes (then `too_big`).
struct FileText {
    std::optional<std::string> text;
    bool too_big = false;
};
FileText read_own_file(const PrivateFolder& folder, std::string_view name, std::uint64_t limit);

} // namespace orvane
