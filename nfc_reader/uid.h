#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane {

// Card identifier as upper-case hex byte pairs joined by ':' (04:A1:B2:C3).
std::string uid_text(std::span<const std::uint8_t> bytes);

} // namespace orvane
