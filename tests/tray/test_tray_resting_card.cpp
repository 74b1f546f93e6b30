// A card left on the reader: reported at a steady pace while the service
// takes its reports, once while it refuses them, and never in the way of a
// new card.
#include "setup/tray/orvane_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_fixture.h"
#include "tray_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using orvane::OrvaneApp;
using orvane::test::Answer;
using orvane::test::SubstituteService;

const std::string card = "04:A1:B2:C3";
const std::string another_card = "04:D4:E5:F6";

class RestingCard : public orvane::test::TrayFixture {
protected:
    void SetUp() override {
        TrayFixture::SetUp();
        appdata.write_config(orvane::test::registered_config(service));
    }
    void take_away() {
        std::lock_guard lock(reader->mutex);
        reader->card.reset();
    }
    std::size_t reports_of(const std::string& uid) const {
        const auto all = service.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
            return r.body.find(R"("uid": ")" + uid + '"') != std::string::npos;
        }));
    }

    SubstituteService service;
};

// Reported again as each answer came, a resting card made hundreds of
// reports a second (each synced to disk), and the GUI thread fell behind.
TEST_F(RestingCard, IsReportedAboutOnceASecondWhileTheServiceAnswers) {
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    ASSERT_TRUE(service.wait_for_requests(1, 10s));
    service.clear_requests();
    QTest::qWait(10'000);
    take_away();
    const auto reports = service.request_count();
    EXPECT_GE(reports, 8u);
    EXPECT_LE(reports, 12u);
}

// A refused card was reported again at once, with a warning each time: the
// kept logs turned over in about a minute.
TEST_F(RestingCard, ARefusedCardIsReportedOncePerPresenceAndWarnedOnce) {
    orvane::test::LogCapture log;
    service.set_default(Answer::reply(422, R"({"error": "unknown card"})"));
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    ASSERT_TRUE(orvane::test::wait_for_balloon("Sken nije zabilježen", 8000));
    QTest::qWait(3000);
    EXPECT_EQ(service.request_count(), 1u);

    take_away();
    QTest::qWait(500);
    reader->put(card);  // laid on again: a new presence, reported again
    ASSERT_TRUE(service.wait_for_requests(2, 5s));
    QTest::qWait(2000);
    EXPECT_EQ(service.request_count(), 2u);
    const std::string text = log.text();
    std::size_t refusals = 0;
    for (auto at = text.find("refused the scan"); at != std::string::npos; at = text.find("refused the scan", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << text;
}

// A card laid while another rested is not held back by the other's pace.
TEST_F(RestingCard, ANewCardIsReportedAtOnce) {
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    ASSERT_TRUE(service.wait_for_requests(2, 10s));  // resting, reported again
    const auto first = service.requests().back().at;
    reader->put(another_card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return reports_of(another_card) == 1; }, 5000));
    const auto all = service.requests();
    const auto laid = std::find_if(all.begin(), all.end(), [&](const auto& r) {
        return r.body.find(another_card) != std::string::npos;
    });
    // Well before the resting card would have been due again.
    EXPECT_LT(laid->at - first, 800ms);
    take_away();
}

} // namespace
