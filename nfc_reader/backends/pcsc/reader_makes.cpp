#include "nfc_reader/backends/pcsc/reader_makes.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace orvane {

namespace {

struct MakeName {
    const char* model;  // a word of the name, beside the word "ACS"
    ReaderMake make;
};

// The ACR1222L is no ACR122U: whole words only.
constexpr std::array<MakeName, 4> kMakes{{
    {"ACR122U", ReaderMake::acr122},
    {"ACR122", ReaderMake::acr122},  // WinSCard's name with ACS's own driver
    {"ACR1252", ReaderMake::acr1252},
    {"ACR1252U", ReaderMake::acr1252},
}};

std::vector<std::string> upper_words(const std::string& text) {
    std::vector<std::string> words(1);
    for (const unsigned char c : text) {
        if (std::isalnum(c)) words.back() += static_cast<char>(std::toupper(c));
        else if (!words.back().empty()) words.emplace_back();
    }
    return words;
}

using namespace std::chrono_literals;

// ACR122U: FF 00 40 <LED state control> 04 <T1> <T2> <repetitions> <buzzer>.
// The control byte: bits 4/5 the red/green LED on in T1, bits 6/7 blink
// red/green; final states unchanged (bits 0-3 clear). T1, T2 in 100 ms;
// buzzer 01: on during T1. Answered 90 <LED state>, 63 00 on failure.
FeedbackPlan acr122_plan(ReaderSignal signal) {
    auto led = [](std::uint8_t control, std::uint8_t t1, std::uint8_t repetitions) {
        return FeedbackPlan::Step{{0xFF, 0x00, 0x40, control, 0x04, t1, 0x01, repetitions, 0x01}, 0ms};
    };
    FeedbackPlan plan;
    plan.through_card = true;
    plan.done = [](std::span<const std::uint8_t> answer) { return answer.size() == 2 && answer[0] == 0x90; };
    switch (signal) {
    case ReaderSignal::taken: plan.steps = {led(0xA0, 1, 1)}; break;    // green, one short beep
    case ReaderSignal::kept: plan.steps = {led(0xF0, 1, 2)}; break;     // amber, two short beeps
    case ReaderSignal::refused: plan.steps = {led(0x50, 4, 1)}; break;  // red, one long beep
    }
    return plan;
}

// ACR1252U escapes: LED control E0 00 00 29 01 <bit 0 red, bit 1 green>,
// buzzer control E0 00 00 28 01 <time in 10 ms>; answered E1 00 00 00 01 <x>.
FeedbackPlan acr1252_plan(ReaderSignal signal) {
    auto led = [](std::uint8_t state) { return FeedbackPlan::Step{{0xE0, 0x00, 0x00, 0x29, 0x01, state}, 0ms}; };
    auto beep = [](std::uint8_t tens_of_ms, std::chrono::milliseconds pause) {
        return FeedbackPlan::Step{{0xE0, 0x00, 0x00, 0x28, 0x01, tens_of_ms}, pause};
    };
    FeedbackPlan plan;
    plan.done = [](std::span<const std::uint8_t> answer) {
        return answer.size() >= 5 && answer[0] == 0xE1 && answer[1] == 0x00 && answer[2] == 0x00 && answer[3] == 0x00;
    };
    switch (signal) {
    case ReaderSignal::taken: plan.steps = {led(0x02), beep(10, 0ms)}; break;
    case ReaderSignal::kept: plan.steps = {led(0x03), beep(8, 160ms), beep(8, 0ms)}; break;
    case ReaderSignal::refused: plan.steps = {led(0x01), beep(40, 0ms)}; break;
    }
    return plan;
}

} // namespace

ReaderMake reader_make(const std::string& reader_name) {
    const auto words = upper_words(reader_name);
    if (std::find(words.begin(), words.end(), "ACS") == words.end()) return ReaderMake::unknown;
    for (const auto& [model, make] : kMakes)
        if (std::find(words.begin(), words.end(), model) != words.end()) return make;
    return ReaderMake::unknown;
}

std::optional<FeedbackPlan> feedback_plan(ReaderMake make, ReaderSignal signal) {
    switch (make) {
    case ReaderMake::acr122: return acr122_plan(signal);
    case ReaderMake::acr1252: return acr1252_plan(signal);
    case ReaderMake::unknown: break;
    }
    return std::nullopt;
}

} // namespace orvane
