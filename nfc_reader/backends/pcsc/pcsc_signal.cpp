// PcscReader's feedback at the reader: the commands of reader_makes.h, sent
// under the reader lock once a report's fate is known.
#include "nfc_reader/backends/pcsc/pcsc_calls.h"
#include "nfc_reader/backends/pcsc/pcsc_reader.h"
#include "nfc_reader/backends/pcsc/reader_makes.h"

#include "nfc_reader/common/guarded.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"

#include <spdlog/fmt/fmt.h>

#include <array>
#include <thread>

namespace orvane {

using namespace pcsc;

namespace {

// Each byte becomes two upper-case digits with one space between bytes, so 0x63 0x00 reads "63
// 00". An empty span gives empty text, which is why send_plan() puts "nothing" in its place.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) text += ' ';
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// The cast to 32 bits drops the sign and any wider upper half, so an error code prints as eight
// digits, such as 0x80100009.
std::string hex_result(Result result) { return fmt::format("0x{:08X}", static_cast<std::uint32_t>(result)); }

} // namespace

// Nothing when the reader cannot be had so; `result` says why.
OwnedReaderConnection PcscReader::connect_for_feedback(Word share, Word protocols, Word& protocol, Result& result) {
    Card raw{};
    // check() may drop context_ and clear reader_listed_ here, so signal() tests context_ again
    // after a failed connect.
    result = check(api_->connect(context_.get(), reader_name_, share, protocols, &raw, &protocol));
    if (result != SCARD_S_SUCCESS) return {};
    return OwnedReaderConnection(*api_, raw);
}

void PcscReader::signal(ReaderSignal signal) {
    guarded("pcsc: signal", [&] {
        if (!context_ || !reader_listed_) return;
        const auto plan = feedback_plan(reader_make(reader_name_), signal);
        if (!plan) return;
        Word protocol = 0;
        Result result = SCARD_S_SUCCESS;
        if (plan->through_card && !card_route_unable_) {
            // As a rule the card is still there: the answer came at once.
            constexpr Word kCardProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
            // A failed connect does not mark the card route unable, since the card may just have
            // been taken away; the escape route is tried instead. Once connected, the signal ends
            // here even if a step fails, and only the next signal goes by escape.
            if (auto card = connect_for_feedback(SCARD_SHARE_SHARED, kCardProtocols, protocol, result)) {
                send_plan(card.get(), protocol, Route::card, *plan);
                return;
            }
        }
        if (escape_route_unable_ || !context_) return;
        // Direct sharing with no protocol reaches the reader itself, so this works with no card
        // there.
        if (auto direct = connect_for_feedback(SCARD_SHARE_DIRECT, 0, protocol, result))
            send_plan(direct.get(), protocol, Route::escape, *plan);
        else if (result == SCARD_E_UNKNOWN_READER || result == SCARD_E_READER_UNAVAILABLE)
            reader_listed_ = false;  // gone: the next read lists the readers again
        else if (context_)
            give_up(Route::escape, "no direct connection: " + hex_result(result));
    });
}

// Stops at a step that was not done: the route is then given up.
void PcscReader::send_plan(Card card, Word protocol, Route route, const FeedbackPlan& plan) {
    for (const auto& step : plan.steps) {
        std::array<std::uint8_t, 64> answer{};
        Word length = 0;
        const Result result =
            route == Route::card
                ? api_->transmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, step.command,
                                 answer, &length)
                : api_->control(card, calls::ccid_escape_code(), step.command, answer, &length);
        // The reported length is capped at the 64-byte buffer, so the span never runs past it.
        const auto answered = std::span<const std::uint8_t>(answer).first(std::min<std::size_t>(length, answer.size()));
        if (check(result) != SCARD_S_SUCCESS) {
            give_up(route, hex(step.command) + " failed: " + hex_result(result));
            return;
        }
        // An ACR122 answer of 63 00 fails this test and 90 with a state byte passes; an empty
        // answer fails for both makes.
        if (!plan.done(answered)) {
            give_up(route, hex(step.command) + " answered " + (answered.empty() ? "nothing" : hex(answered)));
            return;
        }
        // Blocks the calling thread: an 80 ms beep with a 160 ms pause leaves about 80 ms of
        // silence before the next.
        if (step.pause_after.count() > 0) std::this_thread::sleep_for(step.pause_after);
    }
}

// choose_reader() clears both flags when the reader is listed anew or another is chosen.
void PcscReader::give_up(Route route, const std::string& why) {
    (route == Route::card ? card_route_unable_ : escape_route_unable_) = true;
    app_log()->warn("pcsc: {} gives no feedback {} ({}); not asked so again while it stays attached",
                    log_safe(reader_name_), route == Route::card ? "through the card" : "by escape", log_safe(why));
}

// With no wait under way the latch stays set, and the next wait_cancellably() uses it up and
// returns as cancelled. Unlike interrupt(), it ends one wait, not all later ones.
void PcscReader::wake() noexcept {
    std::lock_guard lock(wait_lock_);
    woken_ = true;
    // Holding wait_lock_ keeps waiting_on_ from being reset during the cancel.
    if (waiting_on_) guarded("pcsc: cancel", [this] { api_->cancel(*waiting_on_); });
}

} // namespace orvane
