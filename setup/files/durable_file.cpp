#include "setup/files/durable_file.h"

#include <mutex>
#include <random>
#include <string>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

using Pieces = std::function<std::string_view()>;

[[noreturn]] void fail(const std::string& what, const fs::path& path, std::errc code) {
    throw fs::filesystem_error(what, path, std::make_error_code(code));
}

// A name nobody can guess, so that nothing can be planted there beforehand.
std::string temporary_name(std::string_view target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = std::string(target) + ".tmp-";
    const std::size_t length = name.size() + 16;
    for (auto value = random(); name.size() < length; value >>= 4) name += digits[value & 15];
    return name;
}

} // namespace

std::shared_ptr<const PrivateFolder> private_folder(const fs::path& folder) {
    // Never destroyed: a detached sender thread may still use them while the process ends.
    static auto& mutex = *new std::mutex;
    static auto& held = *new std::shared_ptr<const PrivateFolder>;
    std::shared_ptr<const PrivateFolder> folder_held;
    {
        std::lock_guard lock(mutex);
        if (!held || held->path() != folder || !held->still_there()) held = PrivateFolder::open(folder);
        folder_held = held;
    }
    folder_held->check_private();
    return folder_held;
}

void replace_file(const PrivateFolder& folder, std::string_view name, std::string_view content) {
    bool given = false;
    replace_file_with(folder, name, [&] {
        const std::string_view piece = given ? std::string_view() : content;
        given = true;
        return piece;
    });
}

void replace_file_with(const PrivateFolder& folder, std::string_view name, const Pieces& next) {
    const fs::path target = folder.path() / std::string(name);
    const FolderEntry existing = folder.entry(name);
    if (existing.kind == FolderEntry::Kind::link)
        fail("refusing a symbolic link", target, std::errc::too_many_symbolic_link_levels);
    const bool regular = existing.kind == FolderEntry::Kind::regular;
    if (regular && (existing.mode & 0200) == 0) fail("cannot replace a read-only file", target, std::errc::permission_denied);
    // A private file, or the stricter mode the user gave the one replaced.
    const unsigned mode = regular ? existing.mode & kPrivateMode : kPrivateMode;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = temporary_name(name);
        FolderFile file = folder.create_new(temporary, mode);
        if (!file.is_open()) continue;  // not ours: left alone
        try {
            for (std::string_view piece = next(); !piece.empty(); piece = next()) file.write(piece);
            file.flush();
            file = FolderFile();  // closed before the rename (Windows cannot rename an open file)
            folder.rename(temporary, name);
            return;
        } catch (...) {
            file = FolderFile();
            try {
                folder.remove(temporary);  // the one it made, and only that
            } catch (const std::exception&) {
            }
            throw;
        }
    }
    fail("cannot make a temporary file for", target, std::errc::file_exists);
}

FileText read_own_file(const PrivateFolder& folder, std::string_view name, std::uint64_t limit) {
    FolderFile file = folder.open_for_reading(name);
    if (!file.is_open()) return {};
    try {
        if (file.size() > limit) return {std::nullopt, true};
    } catch (const fs::filesystem_error&) {
        return {};
    }
    return {file.read_all(limit), false};
}

} // namespace orvane
