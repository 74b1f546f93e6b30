#include "nfc_reader/backends/pcsc/pcsc_api.h"

#include <algorithm>

namespace orvane::pcsc {

namespace {

// WinSCard has ANSI and wide forms of the calls that take text; we use the
// ANSI ones. pcsc-lite has only the one form.
#ifdef _WIN32
constexpr auto list_readers_call = &SCardListReadersA;
constexpr auto connect_call = &SCardConnectA;
constexpr auto status_change_call = &SCardGetStatusChangeA;
#else
constexpr auto list_readers_call = &SCardListReaders;
constexpr auto connect_call = &SCardConnect;
constexpr auto status_change_call = &SCardGetStatusChange;
#endif

// Whether the service can wait for state changes. Wine (up to 8.0 at least)
// has SCardGetStatusChange only as a stub that ends the process when called.
bool status_change_supported() {
#ifdef _WIN32
    static const bool supported = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        return !(ntdll && GetProcAddress(ntdll, "wine_get_version"));
    }();
    return supported;
#else
    return true;
#endif
}

// A NUL-separated list ending in an empty name.
std::vector<std::string> split_multi_string(const std::vector<char>& buffer) {
    std::vector<std::string> names;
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
            Result result = list_readers_call(context, nullptr, nullptr, &size);
            if (result != SCARD_S_SUCCESS) return result;
            std::vector<char> buffer(size);
            result = list_readers_call(context, nullptr, buffer.data(), &size);
            if (result == SCARD_E_INSUFFICIENT_BUFFER) continue;
            if (result != SCARD_S_SUCCESS) return result;
            buffer.resize(size);
            readers = split_multi_string(buffer);
            return result;
        }
        return SCARD_E_INSUFFICIENT_BUFFER;
    }

    Result connect(Context context, const std::string& reader, Word share_mode, Word protocols,
                   Card* card, Word* active_protocol) override {
        return connect_call(context, reader.c_str(), share_mode, protocols, card, active_protocol);
    }

    Result transmit(Card card, const IoRequest* pci, std::span<const std::uint8_t> command,
                    std::span<std::uint8_t> answer, Word* answer_length) override {
        *answer_length = static_cast<Word>(answer.size());
        return SCardTransmit(card, pci, command.data(), static_cast<Word>(command.size()), nullptr,
                             answer.data(), answer_length);
    }

    Result disconnect(Card card, Word disposition) override {
        return SCardDisconnect(card, disposition);
    }

    Result release_context(Context context) override { return SCardReleaseContext(context); }

    Result get_status_change(Context context, Word timeout_ms, std::span<ReaderState> states) override {
        if (!status_change_supported()) return SCARD_E_UNSUPPORTED_FEATURE;
        return status_change_call(context, timeout_ms, states.data(), static_cast<Word>(states.size()));
    }

    Result cancel(Context context) override { return SCardCancel(context); }
};

} // namespace

PcscApi& system_pcsc() {
    static SystemPcsc api;
    return api;
}

} // namespace orvane::pcsc
