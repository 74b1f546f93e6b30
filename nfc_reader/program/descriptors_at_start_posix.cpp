#include "nfc_reader/program/descriptors_at_start.h"

namespace orvane {

namespace {

MissingStandardDescriptors missing_at_start;

// Ahead of the default priority, which every other static initialiser has.
__attribute__((constructor(101))) void claim_at_start() { missing_at_start = claim_standard_descriptors(); }

} // namespace

MissingStandardDescriptors missing_descriptors_at_start() { return missing_at_start; }

} // namespace orvane
