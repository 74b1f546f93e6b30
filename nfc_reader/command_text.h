#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Text handling of bridge command lines.

// Valid UTF-8 with every malformed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// Unicode-aware upper case of UTF-8 text (čitaj -> ČITAJ).
std::string to_upper_utf8(std::string_view text);
// The line split at runs of white space, leading and trailing space dropped.
std::vector<std::string> split_words(std::string_view line);
// A plain finite decimal number (sign, fraction, exponent); nothing otherwise.
std::optional<double> parse_decimal(std::string_view word);

} // namespace orvane
