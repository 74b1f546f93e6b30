// Scan reports that fail wait in the outbox and reach the service later: the
// tray in-process with a real tray host, and the real executable killed and
// started again. The substitute service is real HTTP on loopback.
#include "setup/delivery/delivery.h"
#include "setup/tray/orvane_app.h"
#include "setup/delivery/outbox.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/tray/scan_worker.h"
#include "setup/tray/settings_dialog.h"
#include "setup/tray/texts/ui_texts.h"

#include "tests/support/log_capture.h"
#include "tests/support/private_tmpfs.h"

#include "tests/support/scan_reports.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using orvane::OrvaneApp;
using orvane::test::Answer;
using orvane::test::LogCapture;
using orvane::test::ModalScript;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;
using orvane::test::TrayProcess;

// A reader on which cards are tapped: each tap is read once, and an empty read
// waits out its time-out as a real reader does.
struct Taps {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> cards;
    bool interrupted = false;

    void tap(const std::string& uid) {
        std::lock_guard lock(mutex);
        cards.push_back(uid);
        changed.notify_all();
    }
};

class TapReader : public orvane::ReaderBackend {
public:
    explicit TapReader(std::shared_ptr<Taps> taps) : taps_(std::move(taps)) {}
    bool open() override { return true; }
    std::optional<std::string> read_card(double timeout) override {
        std::unique_lock lock(taps_->mutex);
        taps_->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                [this] { return !taps_->cards.empty() || taps_->interrupted; });
        if (taps_->cards.empty()) return std::nullopt;
        std::string uid = taps_->cards.front();
        taps_->cards.pop_front();
        return uid;
    }
    void close() override {}
    std::string display_name() const override { return "Tap Reader"; }
    void interrupt() noexcept override {
        std::lock_guard lock(taps_->mutex);
        taps_->interrupted = true;
        taps_->changed.notify_all();
    }

private:
    std::shared_ptr<Taps> taps_;
};

std::vector<orvane::BackendEntry> tap_reader(const std::shared_ptr<Taps>& taps) {
    return {
        orvane::BackendEntry{orvane::ReaderKind::pcsc, [taps] { return std::make_unique<TapReader>(taps); }}};
}

const QString kKept = QString::fromUtf8(orvane::ui_text::kScanKept);
const QString kLost = QString::fromUtf8(orvane::ui_text::kScanLost);
const QString kNotRecorded = QString::fromUtf8(orvane::ui_text::kScanNotRecorded);
const QString kKeptInMemory = QString::fromUtf8(orvane::ui_text::kScanKeptInMemory);
const QString kCardRead = QString::fromUtf8(orvane::ui_text::kCardRead);

std::string ulaz_report(int n) { return orvane::test::scan_report(n, "Ulaz"); }

class TrayOutbox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
        appdata.write_config(R"({"api_url": ")" + service.base_url() +
                             R"(", "device_id": "dev-1", "location": "Ulaz"})");
    }
    bool wait_for_notice(const QString& text, int timeout_ms = 8000, const QString& title = "Kartica očitana") {
        return QTest::qWaitFor([&] {
            auto balloon = orvane::test::visible_balloon();
            return balloon && balloon->title == title && balloon->text == text;
        }, timeout_ms);
    }
    // The status window's text, the window closed again ("" when it did not come).
    static QString status_text(OrvaneApp& app) {
        QString text;
        ModalScript script({[&](QWidget* box) {
            text = orvane::test::box_text(box);
            orvane::test::click_button(box, "U redu");
        }});
        app.show_status();
        EXPECT_TRUE(QTest::qWaitFor([&] { return script.done(); }, 5000)) << "no status window";
        return text;
    }
    // The settings folder's outbox, opened by the test itself (the tray has its own).
    orvane::Outbox& outbox() { return *delivery.outbox(); }
    std::vector<std::string> bodies() const {
        std::vector<std::string> out;
        for (const auto& r : service.requests()) out.push_back(r.body);
        return out;
    }

    TempAppData appdata;
    SubstituteService service;
    orvane::Delivery delivery;
    std::shared_ptr<Taps> taps = std::make_shared<Taps>();
};

TEST_F(TrayOutbox, CardsReadWhileTheServiceIsDownAreDeliveredInOrderOnceItIsBack) {
    service.go_down();
    OrvaneApp app(tap_reader(taps));
    const std::vector<std::string> cards{"04:00:00:01", "04:00:00:02", "04:00:00:03"};
    for (std::size_t i = 0; i < cards.size(); ++i) {
        taps->tap(cards[i]);
        ASSERT_TRUE(wait_for_notice(QString::fromStdString("UID: " + cards[i] + "...\n") + kKept));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.sender().unsent() == i + 1; }, 3000));
    }
    const auto queued = outbox().bodies();
    for (std::size_t i = 0; i < cards.size(); ++i)
        EXPECT_EQ(ordered_json::parse(queued[i])["uid"], cards[i]);

    service.come_up();
    taps->tap("04:00:00:04");  // the next card gets through, and delivery follows at once
    ASSERT_TRUE(wait_for_notice("UID: 04:00:00:04... — Ana\nDolazak"));
    ASSERT_TRUE(service.wait_for_requests(4, 5s));
    const auto sent = bodies();
    EXPECT_EQ(ordered_json::parse(sent[0])["uid"], "04:00:00:04");
    // Their original bodies and timestamps; different cards' reports travel together, in any order.
    EXPECT_EQ(std::multiset<std::string>(sent.begin() + 1, sent.end()),
              std::multiset<std::string>(queued.begin(), queued.end()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return outbox().bodies().empty(); }, 3000));
}

TEST_F(TrayOutbox, ALiveCardIsReportedAtOnceWhileALongBacklogDrains) {
    {
        std::filesystem::create_directories(appdata.folder());
        std::ofstream out(appdata.folder() / "outbox.jsonl");  // the earlier format, taken over at start
        for (int n = 0; n < 3000; ++n) out << ulaz_report(n) << '\n';
    }
    service.set_default(Answer::delayed(10ms, 200, R"({"employee": "Ana"})"));  // 3000 take 30 s or more
    OrvaneApp app(tap_reader(taps));
    ASSERT_TRUE(service.wait_for_requests(20, 10s));
    const auto tapped = std::chrono::steady_clock::now();
    taps->tap("04:99:99:99");
    ASSERT_TRUE(wait_for_notice("UID: 04:99:99:99... — Ana", 5000));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tapped).count();
    EXPECT_LT(seconds, 3.0) << "the live report waited for the backlog";
    std::cout << "[ measured ] live card announced " << seconds << " s after the tap, " << app.sender().unsent()
              << " reports still queued\n";
    EXPECT_GT(app.sender().unsent(), 1000u);  // the backlog is still draining
}

// One queued report at a service that takes it and never answers held the
// reader: a tap 1.5 s after start was never read, and nothing was logged.
// Now it is read and written ahead at once, posted beside the hanging one
// (a live card does not wait behind the backlog), and kept when both fail.
TEST_F(TrayOutbox, ATapWhileARoundHangsIsReadAtOnceAndKeptWhenTheRoundFails) {
    outbox().append(ulaz_report(1));
    service.set_default(Answer::hang());
    OrvaneApp app(tap_reader(taps));
    ASSERT_TRUE(service.wait_for_requests(1, 10s));  // the round's request hangs
    QTest::qWait(1500);
    taps->tap("04:00:00:07");
    ASSERT_TRUE(QTest::qWaitFor([&] { return outbox().bodies().size() == 2; }, 2000)) << "the tap was not read";
    EXPECT_NE(outbox().bodies().back().find("04:00:00:07"), std::string::npos);
    ASSERT_TRUE(service.wait_for_requests(2, 5s)) << "the tap waited behind the hanging request";
    service.go_down();  // the hanging requests end in a failure
    ASSERT_TRUE(wait_for_notice(QString("UID: 04:00:00:07...\n") + kKept, 5000));
    EXPECT_EQ(service.request_count(), 2u);
    EXPECT_EQ(app.sender().unsent(), 2u);
}

TEST_F(TrayOutbox, StatusWindowCountsUnsentScans) {
    service.go_down();
    outbox().append(ulaz_report(1));
    outbox().append(ulaz_report(2));
    OrvaneApp app(tap_reader(taps));
    const QString text = status_text(app);
    EXPECT_EQ(text, QString::fromStdString("Čitač: Tap Reader\nTip: pcsc\nAPI: " + service.base_url() +
                                           "\nDevice ID: dev-1\nLokacija: Ulaz\nZapisnik: " +
                                           appdata.folder().string() + "\nNeposlani skenovi: 2"));
}

// An outbox that could not be opened said nothing until a card was lost.
// Now the log says so at start, and so does the status window.
TEST_F(TrayOutbox, AnOutboxThatCannotBeOpenedIsLoggedAtStartAndShownInTheStatusWindow) {
    std::filesystem::create_directories(appdata.folder() / "outbox.db");  // a folder where the file belongs
    LogCapture log(spdlog::level::err);
    OrvaneApp app(tap_reader(taps));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.text().empty(); }, 5000)) << "nothing logged";
    EXPECT_THAT(log.text(), ::testing::StartsWith("error outbox: outbox.db cannot be opened ("));
    const QString text = status_text(app);
    EXPECT_TRUE(text.endsWith(QString::fromUtf8("\nSpremište neposlanih skenova nije dostupno"))) << text.toStdString();
    QTest::qWait(1500);  // the sender looks again every second
    const std::string logged = log.text();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << "logged at every look: " << logged;
}

TEST_F(TrayOutbox, ReportsQueuedWhenTheTrayIsKilledAreDeliveredAfterARestart) {
    service.go_down();
    for (const char* uid : {"04:00:00:01", "04:00:00:02", "04:00:00:03"}) EXPECT_FALSE(orvane::send_scan(delivery, uid));
    const auto queued = outbox().bodies();
    ASSERT_EQ(queued.size(), 3u);

    service.set_default(Answer::hang());  // the three cards' reports are in flight together when the tray dies
    service.come_up();
    {
        TrayProcess tray;
        ASSERT_TRUE(tray.wait_started());
        ASSERT_TRUE(service.wait_for_requests(queued.size(), 10s));
        ::kill(static_cast<pid_t>(tray.processId()), SIGKILL);
        ASSERT_TRUE(tray.waitForFinished(5000));
    }
    EXPECT_EQ(outbox().bodies(), queued);

    service.set_default(Answer::reply(200, "{}"));
    TrayProcess restarted;
    ASSERT_TRUE(restarted.wait_started());
    ASSERT_TRUE(service.wait_for_requests(2 * queued.size(), 10s));
    QTest::qWait(300);  // a third sending would have come by now
    std::map<std::string, int> sent;
    for (const auto& body : bodies()) ++sent[body];
    for (const auto& body : queued) EXPECT_EQ(sent[body], 2) << "in flight at the kill, sent again once: " << body;
    EXPECT_EQ(service.request_count(), 2 * queued.size());
    EXPECT_TRUE(QTest::qWaitFor([&] { return outbox().bodies().empty(); }, 3000));
}

// "orvane quit" (what the installer sends) in the middle of a round: the
// requests in flight were abandoned, and the reports the service had already
// answered went again after the restart (4 of 300 at 20 ms each). Now the
// quit waits a moment for their answers and settles them: nothing is sent
// twice, and `orvane quit` still returns once the tray let go of its lock.
TEST_F(TrayOutbox, AQuitInTheMiddleOfARoundSendsNothingTwice) {
    constexpr std::size_t kQueued = 300;
    {
        std::filesystem::create_directories(appdata.folder());
        std::ofstream out(appdata.folder() / "outbox.jsonl");  // the earlier format, taken over at start
        for (std::size_t n = 0; n < kQueued; ++n) out << ulaz_report(static_cast<int>(n)) << '\n';
    }
    service.set_default(Answer::delayed(20ms, 200, "{}"));
    {
        TrayProcess tray;
        ASSERT_TRUE(tray.wait_started());
        ASSERT_TRUE(service.wait_for_requests(60, 20s)) << tray.log().toStdString();
        TrayProcess quit({"quit"});
        ASSERT_TRUE(quit.waitForFinished(15000));
        EXPECT_EQ(quit.exitCode(), 0);
        ASSERT_TRUE(tray.waitForFinished(5000));
    }
    const std::size_t before_restart = service.request_count();
    ASSERT_LT(before_restart, kQueued) << "the round was over before the quit";
    service.set_default(Answer::reply(200, "{}"));
    TrayProcess restarted;
    ASSERT_TRUE(restarted.wait_started());
    std::map<std::string, int> sent;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        sent.clear();
        for (const auto& body : bodies()) ++sent[body];
        return sent.size() == kQueued;
    }, 20000)) << restarted.log().toStdString();
    EXPECT_TRUE(QTest::qWaitFor([&] { return outbox().bodies().empty(); }, 5000));
    QTest::qWait(500);  // a repeat would have gone by now
    EXPECT_EQ(service.request_count(), kQueued) << "sent again after the restart";
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << body;
}

// A full disk made the outbox's rewrites fail: the head of the queue went
// again after every round, and a failed append destroyed the only copy. Now
// a tap that cannot be written ahead is held in memory, told by the balloon,
// delivered once the service answers, and nothing is sent twice. The settings folder is a small tmpfs in a mount namespace of
// this test process's own (each case runs in a process of its own).
TEST_F(TrayOutbox, AFullDiskIsToldByTheLogAndTheBalloonAndNothingIsSentTwice) {
    if (auto why = orvane::test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Threads started from here on (the worker, the sender) share the new namespace.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", appdata.folder().c_str(), "tmpfs", 0, "mode=0700,size=256k"), 0) << std::strerror(errno);
    appdata.write_config(R"({"api_url": ")" + service.base_url() + R"(", "device_id": "dev-1", "location": "Ulaz"})");
    service.go_down();
    OrvaneApp app(tap_reader(taps));
    for (const char* uid : {"04:00:00:01", "04:00:00:02", "04:00:00:03"}) {
        taps->tap(uid);
        ASSERT_TRUE(wait_for_notice(QString("UID: ") + uid + "...\n" + kKept));
    }
    const auto kept = outbox().bodies();
    ASSERT_EQ(kept.size(), 3u);
    orvane::test::PrivateTmpfs{appdata.folder()}.fill_up();
    LogCapture log(spdlog::level::err);
    bool told = false;
    std::string held;
    for (int n = 10; n < 99 && !told; ++n) {
        const std::string uid = "04:00:01:" + std::to_string(n);
        held = uid;
        taps->tap(uid);
        const QString card = QString::fromStdString("UID: " + uid + "...\n");
        ASSERT_TRUE(QTest::qWaitFor([&] {
            auto balloon = orvane::test::visible_balloon();
            if (!balloon || !balloon->text.startsWith(card)) return false;
            told = balloon->title == kCardRead && balloon->text == card + kKeptInMemory;
            return true;
        }, 8000)) << "no balloon for " << uid;
    }
    ASSERT_TRUE(told) << "the disk never refused a report";
    EXPECT_EQ(log.text().find("is dropped"), std::string::npos) << log.text();
    const auto written = outbox().bodies();  // what went on disk before it was full
    service.come_up();
    taps->tap("04:00:02:01");  // gets through live; the queued ones follow
    ASSERT_TRUE(wait_for_notice("UID: 04:00:02:01... — Ana\nDolazak"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.sender().unsent() == 0; }, 10000));
    QTest::qWait(500);
    std::map<std::string, int> sent;
    for (const auto& body : bodies()) ++sent[body];
    for (const auto& body : written) EXPECT_EQ(sent[body], 1) << body;
    for (const auto& [body, count] : sent) EXPECT_EQ(count, 1) << "sent twice: " << body;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        for (const auto& body : bodies())
            if (body.find(held) != std::string::npos) return true;
        return false;
    }, 10000)) << "the scan held in memory never reached the service";
}

// A Save that could not write the file gives the tray an identity the file
// lacks: the card is announced, and the log says why it was not reported.
TEST_F(TrayOutbox, AFailedSaveLeavesACardUnreportedAndTheLogSaysWhy) {
    std::filesystem::remove(appdata.config());
    std::filesystem::create_directories(appdata.config());  // config.json as a folder: Save fails
    OrvaneApp app(tap_reader(taps));
    ModalScript script({[&](QWidget* window) {
                            auto* dialog = qobject_cast<orvane::SettingsDialog*>(window);
                            ASSERT_TRUE(dialog);
                            dialog->api_url_field()->setText(QString::fromStdString(service.base_url()));
                            dialog->device_id_field()->setText("dev-5");
                            dialog->save_button()->click();
                        },
                        [&](QWidget* warning) { orvane::test::click_button(warning, "U redu"); }});
    app.show_settings();
    ASSERT_TRUE(QTest::qWaitFor([&] { return script.done(); }, 8000));
    ASSERT_EQ(app.config()["device_id"], "dev-5");
    LogCapture log;
    taps->tap("04:00:00:01");
    ASSERT_TRUE(wait_for_notice(QString("UID: 04:00:00:01...\n") + kLost, 8000, kNotRecorded));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !log.text().empty(); }, 3000));
    // The file failed to save counts as the defaults, whose device_id is "".
    EXPECT_EQ(log.text(), "warning send_scan: the card …:00:01 is not reported: the settings' device_id is empty\n");
    EXPECT_EQ(service.request_count(), 0u);
}

// A number where the identity belongs is no registration for anyone: the
// worker does not read cards, the status window says so, and so does the log.
TEST_F(TrayOutbox, ANumericDeviceIdIsNoRegistrationAndTheLogSaysWhy) {
    appdata.write_config(R"({"api_url": ")" + service.base_url() + R"(", "device_id": 12345})");
    LogCapture log;
    OrvaneApp app(tap_reader(taps));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !log.text().empty(); }, 5000));
    EXPECT_EQ(log.text(), "warning scan worker: cards are not read until the workstation is registered: "
                          "the settings' device_id is not text (12345)\n");
    const QString text = status_text(app);
    EXPECT_TRUE(text.contains("\nDevice ID: nije registriran")) << text.toStdString();
}

// An error on every card (here: no settings folder can be made) is logged,
// once, not once per card or pass.
TEST(ScanWorker, AFailureOnEveryCardIsLoggedOnce) {
    TempAppData appdata;
    std::ofstream(appdata.folder()) << "a file where the settings folder belongs";
    auto taps = std::make_shared<Taps>();
    auto state = std::make_shared<orvane::TrayState>(std::make_unique<orvane::NFCReaderManager>(tap_reader(taps)),
                                                     orvane::Settings{{"device_id", "dev-1"}});
    ASSERT_TRUE(state->reader_manager().detect());
    std::atomic<int> notices{0};
    state->set_notify([&](const std::string&, const std::string&) { ++notices; });
    LogCapture log(spdlog::level::err);
    std::thread worker([state] { orvane::scan_loop(state); });
    for (const char* uid : {"04:00:00:01", "04:00:00:02", "04:00:00:01"}) taps->tap(uid);
    const bool drained = QTest::qWaitFor([&] {
        std::lock_guard lock(taps->mutex);
        return taps->cards.empty();
    }, 10000);
    state->stop();
    state->reader_manager().close();
    worker.join();
    ASSERT_TRUE(drained);
    const std::string text = log.text();
    EXPECT_EQ(text.rfind("error scan worker: the card …:00:01 is not reported: ", 0), 0u) << text;
    EXPECT_NE(text.find("(logged once until a card is reported)\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(notices.load(), 0);
}

} // namespace
