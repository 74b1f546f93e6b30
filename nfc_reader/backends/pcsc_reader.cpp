#include "nfc_reader/backends/pcsc_reader.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/uid.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdint>

namespace orvane {

namespace {

using namespace pcsc;

constexpr std::array<std::uint8_t, 5> kGetUid{0xFF, 0xCA, 0x00, 0x00, 0x00};
// Le 00 asks for up to 256 identifier bytes, followed by the two status bytes.
constexpr std::size_t kMaxAnswer = 256 + 2;

constexpr std::array<const char*, 5> kPreferredWords{"ACR", "ACS", "HID", "SCM", "OMNIKEY"};

bool is_preferred(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return std::any_of(kPreferredWords.begin(), kPreferredWords.end(),
                       [&](const char* word) { return name.find(word) != std::string::npos; });
}

std::optional<std::string> uid_from_answer(std::span<const std::uint8_t> answer) {
    if (answer.size() < 2) return std::nullopt;
    if (answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return std::nullopt;
    return uid_text(answer.first(answer.size() - 2));
}

} // namespace

std::string choose_pcsc_reader(const std::vector<std::string>& readers) {
    const auto preferred = std::find_if(readers.begin(), readers.end(), is_preferred);
    if (preferred != readers.end()) return *preferred;
    return readers.empty() ? std::string() : readers.front();
}

PcscReader::PcscReader() : PcscReader(system_pcsc()) {}

PcscReader::PcscReader(PcscApi& api) : api_(&api) {}

// The one rule for a dead service (stopped, or on Windows gone with the last
// reader) and for a handle it no longer knows: give the context back and hold
// none, never a stale handle. read_card() establishes a new one when it finds
// none, so reads come back by themselves once the service does.
Result PcscReader::check(Result result) noexcept {
    if (result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED ||
        result == SCARD_E_INVALID_HANDLE) {
        context_.reset();
    }
    return result;
}

// Holds a context exactly when it returns true: a failed attempt keeps nothing.
bool PcscReader::open() {
    return guarded("pcsc: open", false, [this] {
        context_.reset();
        Context raw{};
        if (api_->establish_context(SCARD_SCOPE_USER, &raw) != SCARD_S_SUCCESS) return false;
        OwnedContext context(*api_, raw);
        std::vector<std::string> readers;
        if (api_->list_readers(context.get(), readers) != SCARD_S_SUCCESS || readers.empty()) {
            return false;
        }
        reader_name_ = choose_pcsc_reader(readers);
        context_ = std::move(context);
        return true;
    });
}

OwnedCard PcscReader::connect() {
    Card raw{};
    const Result result = check(api_->connect(context_.get(), reader_name_, SCARD_SHARE_SHARED,
                                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &raw,
                                              &protocol_));
    if (result != SCARD_S_SUCCESS) return {};
    return OwnedCard(*api_, raw);
}

// The timeout is not used: one attempt, answered at once.
std::optional<std::string> PcscReader::read_card(double /*timeout*/) {
    return guarded("pcsc: read_card", std::optional<std::string>(), [this]() -> std::optional<std::string> {
        if (!context_ && !open()) return std::nullopt;
        OwnedCard card = connect();
        if (!card) {
            // As a rule no card; a fresh context also picks up a reader
            // plugged in again or a preferred one that appeared.
            if (!open()) return std::nullopt;
            card = connect();
            if (!card) return std::nullopt;
        }
        return get_uid(std::move(card), protocol_);
    });
}

std::optional<std::string> PcscReader::get_uid(OwnedCard card, Word protocol) {
    const IoRequest* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::array<std::uint8_t, kMaxAnswer> answer{};
    Word length = 0;
    const Result result = api_->transmit(card.get(), pci, kGetUid, answer, &length);
    card.reset();
    if (check(result) != SCARD_S_SUCCESS) return std::nullopt;
    return uid_from_answer(std::span(answer).first(std::min<std::size_t>(length, answer.size())));
}

namespace {

// Longest single wait handed to the service: far below its "infinite".
constexpr std::chrono::milliseconds kLongestServiceWait{std::chrono::hours(1)};

Word wait_ms(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(until - steady_clock::now());
    return static_cast<Word>(std::clamp(left, milliseconds(0), kLongestServiceWait).count());
}

} // namespace

bool PcscReader::wait_for_card_change(std::chrono::steady_clock::time_point until) {
    return guarded("pcsc: wait", false, [&] {
        if (!context_ || reader_name_.empty()) return false;
        if (known_reader_ != reader_name_) {
            known_reader_ = reader_name_;
            states_known_ = false;
        }
        std::array<ReaderState, 2> states{};
        states[0].szReader = reader_name_.c_str();
        states[1].szReader = kPnpNotification;
        if (!look(states)) return false;
        // A card lies there and gave no UID (it came since the read, or it is
        // badly placed): the caller's paced retries, as without a wait.
        if (known_card_state_ & SCARD_STATE_PRESENT) return false;
        const Result result = wait_cancellably(wait_ms(until), states);
        if (result == SCARD_S_SUCCESS) keep_states(states);
        return result == SCARD_S_SUCCESS || result == SCARD_E_TIMEOUT || result == SCARD_E_CANCELLED ||
               check(result) == SCARD_S_SUCCESS;
    });
}

// The current states, without waiting; they become what a wait waits to change.
bool PcscReader::look(std::span<ReaderState> states) {
    states[0].dwCurrentState = states_known_ ? known_card_state_ : SCARD_STATE_UNAWARE;
    states[1].dwCurrentState = states_known_ ? known_list_state_ : SCARD_STATE_UNAWARE;
    const Result result = check(api_->get_status_change(context_.get(), 0, states));
    if (result == SCARD_S_SUCCESS) keep_states(states);  // on a time-out nothing changed
    else if (result != SCARD_E_TIMEOUT) return false;
    states[0].dwCurrentState = known_card_state_;
    states[1].dwCurrentState = known_list_state_;
    return true;
}

void PcscReader::keep_states(std::span<const ReaderState> states) {
    states_known_ = true;
    known_card_state_ = states[0].dwEventState & ~Word{SCARD_STATE_CHANGED};
    known_list_state_ = states[1].dwEventState & ~Word{SCARD_STATE_CHANGED};
}

Result PcscReader::wait_cancellably(Word timeout_ms, std::span<ReaderState> states) {
    {
        std::lock_guard lock(wait_lock_);
        if (interrupted_) return SCARD_E_CANCELLED;
        waiting_on_ = context_.get();
    }
    const Result result = api_->get_status_change(context_.get(), timeout_ms, states);
    std::lock_guard lock(wait_lock_);
    waiting_on_.reset();
    return result;
}

void PcscReader::interrupt() noexcept {
    std::lock_guard lock(wait_lock_);
    interrupted_ = true;
    if (!waiting_on_) return;
    guarded("pcsc: cancel", [this] { api_->cancel(*waiting_on_); });
}

void PcscReader::close() { context_.reset(); }

} // namespace orvane
