// A card left on a fast reader is reported many times a second, far faster
// than balloons can be drawn: the GUI thread must not fall behind the worker.
#include "setup/tray/orvane_app.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tests/tray/tray_support.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// How long the event loop takes to run a timer that is due at once.
qint64 event_loop_latency_ms() {
    QElapsedTimer clock;
    clock.start();
    bool ran = false;
    QTimer::singleShot(0, [&] { ran = true; });
    (void)QTest::qWaitFor([&] { return ran; }, 60000);
    return clock.elapsed();
}

TEST(TrayFlood, CardLeftOnTheReaderLeavesNoBacklogOfNotifications) {
    ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
    orvane::test::TempAppData appdata;
    orvane::test::SubstituteService service;
    appdata.write_config(R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1"})");
    auto reader = std::make_shared<orvane::test::ReaderScript>();
    reader->put("04:A1:B2:C3");
    orvane::OrvaneApp app(orvane::test::scripted_backends(reader));

    // The event loop runs for 4 s while the card lies there, reported again and
    // again. One balloon per report queued up made the GUI thread fall ever
    // further behind: those 4 s took over a minute, its memory grew all along,
    // and balloons kept coming long after the card had gone.
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(4000);
    {
        std::lock_guard lock(reader->mutex);
        reader->card.reset();
    }
    const auto reports = service.request_count();
    ASSERT_GT(reports, 100u) << "the worker did not report fast enough to test this";
    EXPECT_LT(event_loop_latency_ms(), 1000);
    EXPECT_LT(clock.elapsed(), 8000) << reports << " reports";
}

} // namespace
