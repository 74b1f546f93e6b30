#include "setup/settings/policy_location.h"

#include "nfc_reader/common/windows_api.h"
#include <shlobj.h>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// %ProgramData% as the shell knows it, not as the environment says.
fs::path program_data() {
    PWSTR folder = nullptr;
    fs::path path;
    if (SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder) == S_OK) path = fs::path(folder);
    CoTaskMemFree(folder);
    return path;
}

} // namespace

fs::path machine_policy_path() { return program_data() / "Orvane" / "policy.json"; }

} // namespace orvane
