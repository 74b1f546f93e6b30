/*
 * Binds PcscApi to the system's smart-card library. Calls that are the same on each platform go
 * straight to SCard functions; those that differ go through the calls namespace. The object holds
 * no state: contexts and cards belong to the caller, who must release them, and results come back
 * as the service's own codes.
 */
#include "nfc_reader/backends/pcsc/pcsc_api.h"

#include "nfc_reader/backends/pcsc/pcsc_calls.h"

#include <algorithm>

namespace orvane::pcsc {

namespace {

// A NUL-separated list ending in an empty name.
std::vector<std::string> split_multi_string(const std::vector<char>& buffer) {
    std::vector<std::string> names;
    // "A\0B\0\0" gives A and B: the empty name stops the loop. An empty buffer gives no names, and
    // one without a final NUL ends at its end, not past it.
    for (auto it = buffer.begin(); it != buffer.end() && *it != '\0';) {
        auto end = std::find(it, buffer.end(), '\0');
        names.emplace_back(it, end);
        it = end == buffer.end() ? end : end + 1;
    }
    return names;
}

class SystemPcsc final : public PcscApi {
public:
    Result establish_context(Word scope, Context* context) override {
        return SCardEstablishContext(scope, nullptr, nullptr, context);
    }

    Result list_readers(Context context, std::vector<std::string>& readers) override {
        // Size, then fetch; a reader plugged in between makes the buffer short, so ask again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Word size = 0;
            Result result = calls::list_readers(context, nullptr, &size);
            if (result != SCARD_S_SUCCESS) return result;
            std::vector<char> buffer(size);
            // size goes in as the buffer's capacity and comes back as the length written, or the
            // length needed.
            result = calls::list_readers(context, buffer.data(), &size);
            if (result == SCARD_E_INSUFFICIENT_BUFFER) continue;
            if (result != SCARD_S_SUCCESS) return result;
            buffer.resize(size);
            // Assigned only on success, so after an error the caller's list is as it was.
            readers = split_multi_string(buffer);
            return result;
        }
        return SCARD_E_INSUFFICIENT_BUFFER;
    }

    Result connect(Context context, const std::string& reader, Word share_mode, Word protocols,
                   Card* card, Word* active_protocol) override {
        return calls::connect(context, reader.c_str(), share_mode, protocols, card, active_protocol);
    }

    Result transmit(Card card, const IoRequest* pci, std::span<const std::uint8_t> command,
                    std::span<std::uint8_t> answer, Word* answer_length) override {
        *answer_length = static_cast<Word>(answer.size());
        // answer_length must hold the capacity of answer on entry; the call replaces it with the
        // count received.
        return SCardTransmit(card, pci, command.data(), static_cast<Word>(command.size()), nullptr,
                             answer.data(), answer_length);
    }

    Result control(Card card, Word code, std::span<const std::uint8_t> command, std::span<std::uint8_t> answer,
                   Word* answer_length) override {
        *answer_length = 0;
        return SCardControl(card, code, command.data(), static_cast<Word>(command.size()), answer.data(),
                            static_cast<Word>(answer.size()), answer_length);
    }

    Result disconnect(Card card, Word disposition) override {
        return SCardDisconnect(card, disposition);
    }

    Result release_context(Context context) override { return SCardReleaseContext(context); }

    Result get_status_change(Context context, Word timeout_ms, std::span<ReaderState> states) override {
        // Checked first, since the call itself may end the process under wine.
        if (!calls::status_change_supported()) return SCARD_E_UNSUPPORTED_FEATURE;
        return calls::get_status_change(context, timeout_ms, states.data(), static_cast<Word>(states.size()));
    }

    Result cancel(Context context) override { return SCardCancel(context); }
};

} // namespace

PcscApi& system_pcsc() {
    // Built on the first call and shared by all callers until the program ends.
    static SystemPcsc api;
    return api;
}

} // namespace orvane::pcsc
