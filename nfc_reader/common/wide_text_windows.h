#pragma once

// UTF-8 to and from the UTF-16 of the Windows API, for the Windows seam files.
#include <string>
#include <string_view>

namespace orvane {

// `text` (UTF-8) as UTF-16; invalid sequences become U+FFFD.
std::wstring wide(std::string_view text);
// `text` (UTF-16, null-terminated or nullptr) as UTF-8; "" for nullptr.
std::string narrow(const wchar_t* text);

} // namespace orvane
