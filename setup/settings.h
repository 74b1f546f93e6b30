#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace orvane {

using Settings = nlohmann::ordered_json;

// The settings object of config.json in <APPDATA>/Orvane (or ./Orvane).
// Creates the folder; an unusable file gives the defaults. A failure to create
// the folder throws.
Settings load_config();
// Replaces config.json atomically; failures throw.
void save_config(const Settings& settings);

// The folder that holds config.json and the program's other files (not created here).
std::filesystem::path settings_folder();
// A fresh copy of the default settings object.
Settings default_settings();
// The settings file's text for `settings` (as save_config writes it).
std::string serialise_settings(const Settings& settings);

} // namespace orvane
