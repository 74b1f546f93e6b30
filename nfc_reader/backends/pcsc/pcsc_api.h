#pragma once

// The thin seam between PcscReader and the smart-card service: the SCard
// calls it makes, bound to pcsc-lite or WinSCard by system_pcsc(). Tests put a
// scripted PcscApi in its place for answers no real service gives.

#ifdef _WIN32
#include "nfc_reader/common/windows_api.h"
#endif
#include <winscard.h>

#include "nfc_reader/common/guarded.h"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orvane::pcsc {

// The platform's PC/SC types, named once: pcsc-lite's DWORD is unsigned long
// (64-bit here), WinSCard's is 32-bit, and the handle types differ as well.
using Result = LONG;
using Word = DWORD;
using Context = SCARDCONTEXT;
using Card = SCARDHANDLE;
using IoRequest = SCARD_IO_REQUEST;
#ifdef _WIN32
using ReaderState = SCARD_READERSTATEA;
#else
using ReaderState = SCARD_READERSTATE;
#endif

// The pseudo-reader whose state changes when readers come and go.
inline constexpr const char* kPnpNotification = "\\\\?PnP?\\Notification";

class PcscApi {
public:
    virtual ~PcscApi() = default;

    virtual Result establish_context(Word scope, Context* context) = 0;
    // All readers of all groups, in the order the service lists them.
    virtual Result list_readers(Context context, std::vector<std::string>& readers) = 0;
    virtual Result connect(Context context, const std::string& reader, Word share_mode,
                           Word protocols, Card* card, Word* active_protocol) = 0;
    // `answer_length` is the number of bytes of `answer` that the card filled.
    virtual Result transmit(Card card, const IoRequest* pci, std::span<const std::uint8_t> command,
                            std::span<std::uint8_t> answer, Word* answer_length) = 0;
    // A command to the reader itself (SCardControl), e.g. a vendor's escape.
    virtual Result control(Card card, Word code, std::span<const std::uint8_t> command,
                           std::span<std::uint8_t> answer, Word* answer_length) = 0;
    virtual Result disconnect(Card card, Word disposition) = 0;
    virtual Result release_context(Context context) = 0;
    // Waits up to `timeout_ms` until the state of one of `states` differs from
    // its dwCurrentState; fills in every dwEventState.
    virtual Result get_status_change(Context context, Word timeout_ms, std::span<ReaderState> states) = 0;
    // From another thread: ends a get_status_change under way on `context`.
    virtual Result cancel(Context context) = 0;
};

// The seam bound to the system's PC/SC library.
PcscApi& system_pcsc();

// Owns one PC/SC handle and gives it back when dropped; errors on the way are
// ignored, since nothing could be done about them.
template <typename Handle, typename Release>
class Owned {
public:
    Owned() = default;
    Owned(PcscApi& api, Handle handle) : api_(&api), handle_(handle) {}
    Owned(Owned&& other) noexcept
        : api_(std::exchange(other.api_, nullptr)), handle_(other.handle_) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            reset();
            api_ = std::exchange(other.api_, nullptr);
            handle_ = other.handle_;
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    explicit operator bool() const { return api_ != nullptr; }
    Handle get() const { return handle_; }

    void reset() noexcept {
        if (!api_) return;
        PcscApi& api = *std::exchange(api_, nullptr);
        guarded("pcsc: release", [&] { Release{}(api, handle_); });
    }

private:
    PcscApi* api_ = nullptr;
    Handle handle_{};
};

struct ReleaseContext {
    void operator()(PcscApi& api, Context context) const { api.release_context(context); }
};
// The card is powered down after every read and powered up by the next one.
struct UnpowerCard {
    void operator()(PcscApi& api, Card card) const { api.disconnect(card, SCARD_UNPOWER_CARD); }
};

// A connection that only talks to the reader (its feedback) leaves a card as
// it is: powering it down as it is taken away leaves pcsc-lite sure it is gone
// until it is taken away again.
struct LeaveCard {
    void operator()(PcscApi& api, Card card) const { api.disconnect(card, SCARD_LEAVE_CARD); }
};

using OwnedContext = Owned<Context, ReleaseContext>;
using OwnedCard = Owned<Card, UnpowerCard>;
using OwnedReaderConnection = Owned<Card, LeaveCard>;

} // namespace orvane::pcsc
