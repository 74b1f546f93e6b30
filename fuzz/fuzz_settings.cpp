// Settings loader: any bytes as config.json give a settings object (the file's
// object, else the defaults) and never a crash; what is saved loads back equal.
// An object nested deeper than kMaxJsonDepth counts as unusable.
#include "nfc_reader/bridge/command_text.h"
#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/platform.h"
#include "setup/settings/settings.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

void require(bool ok) {
    if (!ok) std::abort();
}

// A private APPDATA, on a RAM disk when there is one: saves are flushed to disk.
const fs::path& config_file() {
    static const fs::path file = [] {
        // Absolute, drive and all: Windows takes no APPDATA without one (/dev/shm is Z:\dev\shm under wine).
        const fs::path base = fs::absolute(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
        std::random_device random;
        fs::path dir;
        do dir = base / ("orvane-fuzz-settings-" + std::to_string(random()));
        while (!fs::create_directory(dir));
        orvane::set_environment_variable("APPDATA", dir.string().c_str());
        return dir / "Orvane" / "config.json";
    }();
    return file;
}

// Levels of arrays and objects: a scalar is 0, {} is 1.
int depth(const orvane::Settings& value) {
    if (!value.is_structured()) return 0;
    int deepest = 0;
    for (const auto& member : value) deepest = std::max(deepest, depth(member));
    return deepest + 1;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& file = config_file();
    fs::create_directories(file.parent_path());
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

    const orvane::Settings loaded = orvane::load_config();
    require(loaded.is_object());
    const auto parsed = orvane::Settings::parse(bytes, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && depth(parsed) <= orvane::kMaxJsonDepth) {
        require(loaded == parsed);  // used unchanged, nothing filled in
    } else {
#ifdef _WIN32
        // Windows reads a file that is not UTF-8 once more in the ANSI code page.
        require(loaded == orvane::default_settings() || orvane::sanitize_utf8(bytes) != bytes);
#else
        require(loaded == orvane::default_settings());
#endif
    }

    orvane::save_config(loaded);
    const std::string saved = read_file(file);
    require(saved == orvane::serialise_settings(loaded));
    for (const unsigned char c : saved) require(c < 0x80);
    require(orvane::load_config() == loaded);
    return 0;
}
