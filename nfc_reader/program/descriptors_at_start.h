#pragma once

#include "nfc_reader/common/platform.h"

namespace orvane {

// The standard descriptors the program was started without (see
// claim_standard_descriptors). On POSIX they are claimed before every static
// initialiser of the program and its libraries (libcurl's opens files), so
// that a closed descriptor 0, 1 or 2 is never given to one; on Windows at the
// first call, which main makes first thing.
MissingStandardDescriptors missing_descriptors_at_start();

} // namespace orvane
