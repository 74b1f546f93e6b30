#pragma once

#include "nfc_reader/reader_backend.h"

namespace orvane {

// The simulated reader installed when no real one opens: it never reads a card.
class MockReader : public ReaderBackend {
public:
    bool open() override { return true; }
    std::optional<std::string> read_card(double timeout) override;
    void close() override {}
    std::string display_name() const override;
};

} // namespace orvane
