/*
 * Formats raw identifier bytes as text, high half of each byte first; no bytes give an empty
 * string.
 */
#include "nfc_reader/uid.h"

namespace orvane {

std::string uid_text(std::span<const std::uint8_t> bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!text.empty()) text += ':';
        text += hex[b >> 4];
        text += hex[b & 0x0F];
    }
    return text;
}

} // namespace orvane
