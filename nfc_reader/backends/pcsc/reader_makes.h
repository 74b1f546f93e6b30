#pragma once

// Which PC/SC readers can show a report's fate, and the commands of their
// makers' manuals that do it. A reader of any other make is sent nothing:
// a class-FF command would reach the card itself.
#include "nfc_reader/reader_backend.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

enum class ReaderMake { unknown, acr122, acr1252 };

// The make a PC/SC reader name says ("ACS ACR122U PICC Interface 00 00",
// "ACS ACR1252 1S CL Reader PICC 0"): the one table of them.
ReaderMake reader_make(const std::string& reader_name);

// How a make shows one signal: commands in turn, each followed by its pause.
struct FeedbackPlan {
    struct Step {
        std::vector<std::uint8_t> command;
        std::chrono::milliseconds pause_after{0};
    };
    // A pseudo-APDU the reader takes on the card's connection while a card is
    // there (else as an escape on a direct connection); false: escapes only.
    bool through_card = false;
    std::vector<Step> steps;
    // Whether the reader's answer to a step says it was done.
    bool (*done)(std::span<const std::uint8_t> answer) = nullptr;
};

// Nothing for a reader of unknown make.
std::optional<FeedbackPlan> feedback_plan(ReaderMake make, ReaderSignal signal);

} // namespace orvane
