#pragma once

#include "nfc_reader/common/visible_text.h"

#include <string_view>

// Text that comes from the service (its answers, a redirect's Location) made
// safe to show, log or keep: log_safe and the rest in visible_text.h.
namespace orvane {

// A device identity the service assigned that can be stored and sent: valid
// UTF-8 of 1 to 128 characters, none invisible, without white space at its
// start or end. Never throws.
bool acceptable_device_id(std::string_view id);

} // namespace orvane
