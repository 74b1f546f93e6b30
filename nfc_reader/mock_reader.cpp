#include "nfc_reader/mock_reader.h"

namespace orvane {

std::optional<std::string> MockReader::read_card(double /*timeout*/) { return std::nullopt; }

std::string MockReader::display_name() const { return "Simulirani čitač"; }

} // namespace orvane
