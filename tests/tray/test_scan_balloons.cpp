// One balloon per presence of a card: which settled reports show one.
#include "setup/tray/scan_balloons.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using orvane::LiveOutcome;
using orvane::LiveResult;
using orvane::Notice;
using Json = nlohmann::ordered_json;

const std::string card = "04:A1:B2:C3";
const LiveResult ana_in{LiveOutcome::delivered, Json{{"employee", "Ana"}, {"action", "check_in"}}};
const LiveResult ana_out{LiveOutcome::delivered, Json{{"employee", "Ana"}, {"action", "check_out"}}};
const LiveResult bob_in{LiveOutcome::delivered, Json{{"employee", "Bob"}, {"action", "check_in"}}};
const LiveResult kept{LiveOutcome::kept, std::nullopt};
const LiveResult refused{LiveOutcome::refused, std::nullopt};

const Notice ana_in_shown{"Kartica očitana", "UID: 04:A1:B2:C3... — Ana\nDolazak"};
const Notice kept_shown{"Kartica očitana",
                        "UID: 04:A1:B2:C3...\nServis trenutno nije dostupan. Sken je spremljen i bit će poslan naknadno."};

TEST(PresenceBalloon, ShownOnlyWhenItSaysSomethingElseThanTheLastOneOfThePresence) {
    struct Case {
        const char* what;
        std::optional<Notice> shown;
        LiveResult result;
        std::optional<Notice> balloon;
    };
    const Case cases[] = {
        {"the presence's first", std::nullopt, ana_in, ana_in_shown},
        {"the same answer again", ana_in_shown, ana_in, std::nullopt},
        {"another action", ana_in_shown, ana_out, Notice{"Kartica očitana", "UID: 04:A1:B2:C3... — Ana\nOdlazak"}},
        {"another employee", ana_in_shown, bob_in, Notice{"Kartica očitana", "UID: 04:A1:B2:C3... — Bob\nDolazak"}},
        {"kept after delivered", ana_in_shown, kept, kept_shown},
        {"kept again", kept_shown, kept, std::nullopt},
        {"delivered after kept", kept_shown, ana_in, ana_in_shown},
        {"refused", ana_in_shown, refused,
         Notice{"Sken nije zabilježen", "UID: 04:A1:B2:C3...\nServis je odbio sken."}},
    };
    for (const auto& c : cases) {
        const auto balloon = orvane::presence_balloon(c.shown, card, c.result);
        EXPECT_EQ(balloon.has_value(), c.balloon.has_value()) << c.what;
        if (balloon && c.balloon) {
            EXPECT_EQ(balloon->title, c.balloon->title) << c.what;
            EXPECT_EQ(balloon->text, c.balloon->text) << c.what;
        }
    }
}

// Answers come on the sender thread, possibly after the next card was laid on.
TEST(ScanBalloons, OnePerPresenceOfEachCard) {
    const std::string other = "04:D4:E5:F6";
    orvane::ScanBalloons balloons;
    struct Step {
        const char* what;
        const char* laid;  // nullptr: an answer comes
        std::string uid;
        LiveResult result;
        bool shown;
    };
    const Step steps[] = {
        {"laid on", card.c_str(), card, ana_in, true},
        {"resting, the same answer", nullptr, card, ana_in, false},
        {"resting, the same answer once more", nullptr, card, ana_in, false},
        {"another card laid on", other.c_str(), other, bob_in, true},
        {"the first card's late answer, the same", nullptr, card, ana_in, false},
        {"taken away and laid on again", card.c_str(), card, ana_in, true},
        {"the other card's late answer, the same", nullptr, other, bob_in, false},
    };
    for (const auto& step : steps) {
        if (step.laid) balloons.laid(step.laid);
        EXPECT_EQ(balloons.next(step.uid, step.result).has_value(), step.shown) << step.what;
    }
}

} // namespace
