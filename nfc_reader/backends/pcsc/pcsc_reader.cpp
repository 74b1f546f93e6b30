#include "nfc_reader/backends/pcsc/pcsc_reader.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "nfc_reader/uid.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <utility>

namespace orvane {

namespace {

using namespace pcsc;

constexpr std::array<std::uint8_t, 5> kGetUid{0xFF, 0xCA, 0x00, 0x00, 0x00};
// Le 00 asks for up to 256 identifier bytes, followed by the two status bytes.
constexpr std::size_t kMaxAnswer = 256 + 2;

constexpr std::array<const char*, 5> kPreferredWords{"ACR", "ACS", "HID", "SCM", "OMNIKEY"};

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool is_preferred(const std::string& name) {
    const std::string upper_name = upper(name);
    return std::any_of(kPreferredWords.begin(), kPreferredWords.end(),
                       [&](const char* word) { return upper_name.find(word) != std::string::npos; });
}

// "SAM" as a word of its own (not inside "Samsung").
bool is_sam_slot(const std::string& name) {
    const std::string upper_name = upper(name);
    const auto apart = [&](std::size_t at) {
        return at >= upper_name.size() || !std::isalnum(static_cast<unsigned char>(upper_name[at]));
    };
    for (auto at = upper_name.find("SAM"); at != std::string::npos; at = upper_name.find("SAM", at + 1))
        if ((at == 0 || apart(at - 1)) && apart(at + 3)) return true;
    return false;
}

// The first of `readers` that `fits`, a SAM slot only when no other does.
std::optional<std::string> first_fitting(const std::vector<std::string>& readers,
                                         const std::function<bool(const std::string&)>& fits) {
    std::optional<std::string> sam;
    for (const auto& name : readers) {
        if (!fits(name)) continue;
        if (!is_sam_slot(name)) return name;
        if (!sam) sam = name;
    }
    return sam;
}

std::optional<std::string> uid_from_answer(std::span<const std::uint8_t> answer) {
    if (answer.size() < 2) return std::nullopt;
    if (answer[answer.size() - 2] != 0x90 || answer.back() != 0x00) return std::nullopt;
    return uid_text(answer.first(answer.size() - 2));
}

} // namespace

bool names_reader(const std::string& name, const std::string& part) {
    return upper(name).find(upper(part)) != std::string::npos;
}

std::string choose_pcsc_reader(const std::vector<std::string>& readers, const std::string& wanted) {
    if (!wanted.empty())
        if (auto named = first_fitting(readers, [&](const std::string& name) { return names_reader(name, wanted); }))
            return *named;
    std::vector<std::string> cards;  // the readers that are no SAM slot
    std::copy_if(readers.begin(), readers.end(), std::back_inserter(cards),
                 [](const std::string& name) { return !is_sam_slot(name); });
    const auto& usable = cards.empty() ? readers : cards;
    const auto preferred = std::find_if(usable.begin(), usable.end(), is_preferred);
    if (preferred != usable.end()) return *preferred;
    return usable.empty() ? std::string() : usable.front();
}

PcscReader::PcscReader(std::string wanted) : PcscReader(system_pcsc(), std::move(wanted)) {}

PcscReader::PcscReader(PcscApi& api, std::string wanted) : api_(&api), wanted_(std::move(wanted)) {}

// The one rule for a dead service (stopped, or on Windows gone with the last
// reader) and for a handle it no longer knows: give the context back and hold
// none, never a stale handle. read_card() establishes a new one when it finds
// none, so reads come back by themselves once the service does.
Result PcscReader::check(Result result) noexcept {
    if (result == SCARD_E_NO_SERVICE || result == SCARD_E_SERVICE_STOPPED ||
        result == SCARD_E_INVALID_HANDLE) {
        context_.reset();
        reader_listed_ = false;
    }
    return result;
}

// Holds a context exactly when it returns true: a failed attempt keeps nothing.
bool PcscReader::open() {
    return guarded("pcsc: open", false, [this] {
        if (reopen()) return true;
        context_.reset();
        return false;
    });
}

bool PcscReader::establish() {
    context_.reset();
    Context raw{};
    if (api_->establish_context(SCARD_SCOPE_USER, &raw) != SCARD_S_SUCCESS) return false;
    context_ = OwnedContext(*api_, raw);
    return true;
}

// Lists the readers on the context held; the name stays when none is listed.
bool PcscReader::choose_reader() {
    const bool was_listed = reader_listed_;
    std::vector<std::string> readers;
    const Result result = check(api_->list_readers(context_.get(), readers));
    reader_listed_ = result == SCARD_S_SUCCESS && !readers.empty();
    if (!reader_listed_) return false;
    std::string chosen = choose_pcsc_reader(readers, wanted_);
    // A reader listed anew (or another one) is asked for feedback again.
    if (!was_listed || chosen != reader_name_) card_route_unable_ = escape_route_unable_ = false;
    if (chosen != reader_name_) {
        unanswered_.reset();
        if (!wanted_.empty() && !names_reader(chosen, wanted_))
            app_log()->warn("pcsc: no reader's name contains \"{}\" (the settings' reader); {} is used",
                            log_safe(wanted_), log_safe(chosen));
    }
    reader_name_ = std::move(chosen);
    return true;
}

// A new context and the reader chosen again. Without a reader the context is
// kept: a wait blocks on the reader list with it instead of building new ones.
bool PcscReader::reopen() { return establish() && choose_reader(); }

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
        if (std::exchange(nothing_came_, false) && context_) return std::nullopt;
        if (!context_ && !establish()) return std::nullopt;
        if (!reader_listed_ && !choose_reader()) return std::nullopt;
        if (still_unanswered()) return std::nullopt;
        OwnedCard card = connect();
        if (!card) {
            // As a rule no card; a fresh context also picks up a reader
            // plugged in again or a preferred one that appeared.
            if (!reopen()) return std::nullopt;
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
    std::optional<std::string> uid;
    if (check(result) == SCARD_S_SUCCESS)
        uid = uid_from_answer(std::span(answer).first(std::min<std::size_t>(length, answer.size())));
    // A card that lies there and gives no UID is left alone until it changes.
    if ((!uid || uid->empty()) && context_) {
        const auto state = card_state_now();
        if (state && (*state & SCARD_STATE_PRESENT)) unanswered_ = state;
    }
    return uid;
}

namespace {

// What tells one card from another at the reader: there or not, and the
// service's count of arrivals and removals (the high word).
constexpr Word kCardIdentity = Word{0xFFFF0000} | SCARD_STATE_PRESENT;

} // namespace

std::optional<Word> PcscReader::card_state_now() {
    ReaderState state{};
    state.szReader = reader_name_.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    if (check(api_->get_status_change(context_.get(), 0, std::span(&state, 1))) != SCARD_S_SUCCESS)
        return std::nullopt;
    return state.dwEventState & kCardIdentity;
}

bool PcscReader::still_unanswered() {
    if (!unanswered_) return false;
    if (card_state_now() == unanswered_) return true;
    unanswered_.reset();
    return false;
}

namespace {

// Longest single wait handed to the service: far below its "infinite".
constexpr std::chrono::milliseconds kLongestServiceWait{std::chrono::hours(1)};
// interrupt() cancels this often until the wait has returned, for at most kCancelGrace.
constexpr auto kCancelRetry = std::chrono::milliseconds(2);
constexpr auto kCancelGrace = std::chrono::seconds(2);

Word wait_ms(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    const auto left = ceil<milliseconds>(until - steady_clock::now());
    return static_cast<Word>(std::clamp(left, milliseconds(0), kLongestServiceWait).count());
}

} // namespace

bool PcscReader::wait_for_card_change(std::chrono::steady_clock::time_point until) {
    return guarded("pcsc: wait", false, [&] {
        nothing_came_ = false;
        if (!context_) return false;
        const std::string watched = reader_listed_ ? reader_name_ : std::string();
        if (known_reader_ != watched) {
            known_reader_ = watched;
            states_known_ = false;
        }
        std::array<ReaderState, 2> all{};
        const std::span<ReaderState> states = watched.empty() ? std::span(all).first(1) : std::span(all);
        states.back().szReader = kPnpNotification;
        if (!watched.empty()) states.front().szReader = watched.c_str();
        // Once the states are known the wait itself answers at once for a
        // change since the last wait; a look (which costs the service's
        // client as much as a wait) is needed only the first time.
        if (!states_known_) {
            switch (look(states)) {
            case Look::changed: return true;  // a card there may have come since the read
            // The reader gone: read at once, which lists the readers again.
            case Look::failed: return context_ && !reader_listed_;
            case Look::unchanged: break;
            }
        } else {
            expect_known(states);
        }
        const Result result = wait_cancellably(wait_ms(until), states);
        if (result == SCARD_S_SUCCESS) return keep_states(states);
        nothing_came_ = result == SCARD_E_TIMEOUT && !watched.empty() && !(known_card_state_ & SCARD_STATE_PRESENT);
        if (result == SCARD_E_UNKNOWN_READER) reader_listed_ = false;  // read at once: lists the readers
        return result == SCARD_E_TIMEOUT || result == SCARD_E_CANCELLED || result == SCARD_E_UNKNOWN_READER ||
               check(result) == SCARD_S_SUCCESS;
    });
}

// The first wait's look at the current states, without waiting. It counts as
// a change only when a card lies there: it may have come since the read.
// After it, `states` hold what a wait waits to change.
PcscReader::Look PcscReader::look(std::span<ReaderState> states) {
    for (auto& state : states) state.dwCurrentState = SCARD_STATE_UNAWARE;
    const Result result = check(api_->get_status_change(context_.get(), 0, states));
    bool changed = false;
    if (result == SCARD_S_SUCCESS) {
        keep_states(states);
        changed = states.size() == 2 && (known_card_state_ & SCARD_STATE_PRESENT);
    } else if (result == SCARD_E_UNKNOWN_READER) {
        reader_listed_ = false;
        return Look::failed;
    } else if (result != SCARD_E_TIMEOUT) {
        return Look::failed;
    }
    expect_known(states);
    return changed ? Look::changed : Look::unchanged;
}

// The reader's state (when watched) comes first, the reader list's last.
void PcscReader::expect_known(std::span<ReaderState> states) const {
    if (states.size() == 2) states.front().dwCurrentState = known_card_state_;
    states.back().dwCurrentState = known_list_state_;
}

// True when a state differs from the one kept before: a service that reports
// a change of nothing is not taken at its word (the caller then paces itself).
bool PcscReader::keep_states(std::span<const ReaderState> states) {
    const bool had = states_known_;
    const Word card = states.size() == 2 ? states.front().dwEventState & ~Word{SCARD_STATE_CHANGED}
                                         : known_card_state_;
    const Word list = states.back().dwEventState & ~Word{SCARD_STATE_CHANGED};
    const bool changed = !had || card != known_card_state_ || list != known_list_state_;
    states_known_ = true;
    known_card_state_ = card;
    known_list_state_ = list;
    return changed;
}

Result PcscReader::wait_cancellably(Word timeout_ms, std::span<ReaderState> states) {
    {
        std::lock_guard lock(wait_lock_);
        if (interrupted_ || std::exchange(woken_, false)) return SCARD_E_CANCELLED;
        waiting_on_ = context_.get();
    }
    const Result result = api_->get_status_change(context_.get(), timeout_ms, states);
    {
        std::lock_guard lock(wait_lock_);
        waiting_on_.reset();
        woken_ = false;
    }
    wait_ended_.notify_all();
    return result;
}

void PcscReader::interrupt() noexcept {
    std::unique_lock lock(wait_lock_);
    interrupted_ = true;
    const auto give_up = std::chrono::steady_clock::now() + kCancelGrace;
    while (waiting_on_ && std::chrono::steady_clock::now() < give_up) {
        guarded("pcsc: cancel", [this] { api_->cancel(*waiting_on_); });
        wait_ended_.wait_for(lock, kCancelRetry, [this] { return !waiting_on_; });
    }
}

void PcscReader::close() { context_.reset(); }

} // namespace orvane
