#pragma once

#include "nfc_reader/common/json_line.h"
#include "setup/files/private_folder.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <string>

namespace orvane {

using Settings = nlohmann::ordered_json;

// The effective settings: the object of config.json in the settings folder
// with the machine's policy (setup/settings/policy.h) over it: a policy member
// where the file has none of its own, a locked one in any case. Creates the
// folder; an unusable file, and a folder that is not this user's alone, give
// the defaults (with the policy over them). A failure to create the folder
// throws.
Settings load_config();
// Replaces config.json atomically with `settings` (as load_config gave them,
// changed or not) less the policy's part: a policy value the file did not hold
// is not written into it, and a locked member keeps the file's own value.
// Failures throw (UnsafeFolder, from setup/files/private_folder.h, for a folder that
// is not this user's alone).
void save_config(const Settings& settings);

// The folder that holds config.json and the program's other files (not
// created here): <APPDATA>/Orvane; elsewhere than Windows without an
// absolute APPDATA $XDG_CONFIG_HOME/Orvane, else ~/.config/Orvane. Throws
// without a home.
std::filesystem::path settings_folder();
// The settings folder, created private to this user, checked to be so and
// held open (see PrivateFolder::open); every file in it is reached through
// this handle. Throws when it cannot be had or is unsafe (UnsafeFolder).
std::shared_ptr<const PrivateFolder> settings_folder_handle();
// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// ~/.config. Throws without a home, and always on Windows, which has none.
std::filesystem::path config_home();
// settings_folder_handle()'s path.
std::filesystem::path prepare_settings_folder();
// A fresh copy of the default settings object.
Settings default_settings();
// The settings file's text for `settings` (as save_config writes it).
std::string serialise_settings(const Settings& settings);

// --- Reading members: one rule each, shared by the service client, the
// outbox delivery, the scan worker, the status window and the dialog, so that
// a value one of them uses is never silently ignored by another. A member of
// another type than the one named (a hand-edited file) counts as missing.

// A member that is text: text_member (nfc_reader/common/json_line.h).
// The device identity when it can be sent: non-empty text. A registration
// answer is judged by the same rule.
std::optional<std::string> usable_device_id(const nlohmann::ordered_json& object);
// The `proxy` member as text, trimmed: "system" when missing, empty or not text
// (the HTTP client's meaning of each value: setup/http/proxy.h).
std::string proxy_setting(const Settings& settings);
// Why usable_device_id gives nothing, for the log ("" when it gives an identity).
std::string device_id_problem(const Settings& settings);
// The service's base address.
std::optional<std::string> api_url_setting(const Settings& settings);
// Where the workstation stands; "" when not set.
std::string location_setting(const Settings& settings);
// The company the workstation belongs to, sent with every registration,
// trimmed: the built-in one when missing, empty or not text.
std::string company_id_setting(const Settings& settings);
// Whether the tray starts at the user's log-on (by default it does).
bool auto_start_setting(const Settings& settings);
// Whether the reader shows each report's fate by light and beep where its
// make can (by default it does); `reader_feedback`, which the policy may set.
bool reader_feedback_setting(const Settings& settings);
// Part of the name of the PC/SC reader to use; "" when not set (the usual choice).
std::string reader_setting(const Settings& settings);

// The settings as load_config() reads them, for a mode that must leave the
// disk as it is (bridge mode): without a settings folder, or on any failure,
// the defaults; nothing is created.
Settings load_config_if_there();
// The user's own config.json as load_config() reads it, without the policy
// laid over it; an empty object when there is none or it cannot be read.
// Nothing is created.
Settings own_settings_if_there();

} // namespace orvane
