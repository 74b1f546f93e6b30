#pragma once

#include "nfc_reader/pcsc_api.h"
#include "nfc_reader/reader_backend.h"

#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A contactless reader behind the system's PC/SC service. One attempt per
// read: connect, GET UID, disconnect with the card unpowered.
class PcscReader final : public ReaderBackend {
public:
    PcscReader();
    explicit PcscReader(pcsc::PcscApi& api);

    bool open() override;
    std::optional<std::string> read_card(double timeout) override;
    void close() override;
    std::string display_name() const override { return reader_name_; }

private:
    pcsc::OwnedCard connect();
    std::optional<std::string> get_uid(pcsc::OwnedCard card, pcsc::Word protocol);
    pcsc::Result check(pcsc::Result result) noexcept;

    pcsc::PcscApi* api_;
    pcsc::OwnedContext context_;
    std::string reader_name_;
    pcsc::Word protocol_ = 0;
};

// The reader to use: the first whose name holds a preferred word, else the first listed.
std::string choose_pcsc_reader(const std::vector<std::string>& readers);

} // namespace orvane
