#include "nfc_reader/program/descriptors_at_start.h"

namespace orvane {

MissingStandardDescriptors missing_descriptors_at_start() { return claim_standard_descriptors(); }

} // namespace orvane
