#pragma once

#include <nlohmann/json.hpp>

namespace orvane {

using Settings = nlohmann::ordered_json;

// The settings object of config.json in <APPDATA>/Orvane (or ./Orvane).
// Creates the folder; an unusable file gives the defaults. A failure to create
// the folder throws.
Settings load_config();
// Replaces config.json atomically; failures throw.
void save_config(const Settings& settings);

} // namespace orvane
