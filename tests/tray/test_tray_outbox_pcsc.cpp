// The real tray with a real PC/SC reader (a private pcscd and the virtual
// card), killed while a scan's report hangs at a service that says nothing:
// the scan reaches the service after a restart, once, as it was read.
#include "setup/service/outbox.h"
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace std::chrono_literals;
using orvane::test::Answer;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;
using orvane::test::TrayProcess;

std::string config_for(const SubstituteService& service) {
    return R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1", "location": "Ulaz"})";
}

TEST(TrayKilled, AScanWhoseReportHangsAtTheKillArrivesOnceAfterARestart) {
    if (!std::getenv("PCSCD_CONF_DIR")) GTEST_SKIP() << "needs a private pcscd: run through tests/pcsc/with_pcscd.sh";
    ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
    TempAppData appdata;
    SubstituteService silent;  // accepts the request and never answers
    silent.set_default(Answer::hang());
    appdata.write_config(config_for(silent));
    ChildOptions options;
    options.stderr_inherited = true;
    ChildProcess card({VPCD_CARD, "--uid", "04A1B2C3D4E5F6"}, options);

    std::string sent;
    {
        TrayProcess tray;
        ASSERT_TRUE(tray.wait_started());
        ASSERT_TRUE(tray.log().contains("pcsc")) << tray.log().toStdString();
        card.write("on\n");
        ASSERT_TRUE(silent.wait_for_requests(1, 20s)) << tray.log().toStdString();
        card.write("off\n");
        ASSERT_TRUE(card.skip_to_line("off", 5s));
        ::kill(static_cast<pid_t>(tray.processId()), SIGKILL);
        ASSERT_TRUE(tray.waitForFinished(5000));
        sent = silent.requests()[0].body;
    }
    EXPECT_EQ(silent.request_count(), 1u);

    SubstituteService working;
    appdata.write_config(config_for(working));
    TrayProcess restarted;
    ASSERT_TRUE(restarted.wait_started());
    ASSERT_TRUE(working.wait_for_requests(1, 20s)) << restarted.log().toStdString();
    orvane::Outbox outbox(appdata.folder());
    EXPECT_TRUE(QTest::qWaitFor([&] { return outbox.bodies().empty(); }, 5000));
    QTest::qWait(1500);  // a second copy would have gone by now
    ASSERT_EQ(working.request_count(), 1u);
    EXPECT_EQ(working.requests()[0].body, sent);  // its original timestamp
    EXPECT_NE(sent.find(R"("uid": "04:A1:B2:C3:D4:E5:F6")"), std::string::npos) << sent;
}

} // namespace
