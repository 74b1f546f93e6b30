#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvane {

// The one-line JSON form shared by the bridge protocol and the HTTP bodies:
// members in order, ", " and ": " as separators, every non-ASCII character as
// a lower-case \u escape (surrogate pairs beyond the BMP). No line break.
std::string json_line(const nlohmann::ordered_json& value);

} // namespace orvane
