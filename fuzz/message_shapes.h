#pragma once

#include <optional>
#include <string>

namespace orvane::fuzz {

// The bridge messages a host may receive.
enum class Shape { status, detection_error, scan, scan_error, unknown_command };

// Which message `line` is, or nothing when it is not exactly one of them in the
// wire form: a single ASCII line, members in order, ", " and ": " separators.
std::optional<Shape> protocol_shape(const std::string& line);

} // namespace orvane::fuzz
