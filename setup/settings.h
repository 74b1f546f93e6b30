#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>

namespace orvane {

using Settings = nlohmann::ordered_json;

// The settings object of config.json in the settings folder. Creates the
// folder; an unusable file, and a folder that is not this user's alone, give
// the defaults. A failure to create the folder throws.
Settings load_config();
// Replaces config.json atomically; failures throw (UnsafeFolder, from
// setup/durable_file.h, for a folder that is not this user's alone).
void save_config(const Settings& settings);

// The folder that holds config.json and the program's other files (not
// created here): <APPDATA>/Orvane; elsewhere than Windows without APPDATA
// $XDG_CONFIG_HOME/Orvane, else ~/.config/Orvane. Throws without a home.
std::filesystem::path settings_folder();
// The settings folder, created private to this user and checked to be so
// (see make_private_folder); throws when it cannot be had or is unsafe.
std::filesystem::path prepare_settings_folder();
// A fresh copy of the default settings object.
Settings default_settings();
// The settings file's text for `settings` (as save_config writes it).
std::string serialise_settings(const Settings& settings);

} // namespace orvane
