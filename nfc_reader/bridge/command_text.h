#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Text handling of bridge command lines. Case and white space follow Python's
// str.upper() and str.split(), as the host protocol was first written in Python.

// Valid UTF-8 with every malformed sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);
// Unicode upper case of UTF-8 text with full mappings (čitaj -> ČITAJ, ß -> SS).
std::string to_upper_utf8(std::string_view text);
// The line split at runs of Unicode white space, leading and trailing space dropped.
std::vector<std::string> split_words(std::string_view line);
// A plain finite decimal number (sign, fraction, exponent); nothing otherwise.
std::optional<double> parse_decimal(std::string_view word);

// Reads one line ended by LF (a last line without one counts), keeping at most
// `max_bytes` of it: the rest is read and dropped, and runs of ASCII white
// space count as one byte, so padding does not push the words out. False at
// end of input.
bool read_bounded_line(std::istream& in, std::string& line, std::size_t max_bytes);

// Version of the Unicode tables behind to_upper_utf8 and split_words.
std::string_view unicode_tables_version();

} // namespace orvane
