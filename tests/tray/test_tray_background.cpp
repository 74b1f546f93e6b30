// The tray's blocking calls (test scan, registration) on threads of their own,
// while the GUI thread goes on: with a real tray host, and under TSan.
#include "setup/tray/orvane_app.h"
#include "setup/tray/settings_dialog.h"

#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_fixture.h"
#include "tray_support.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using orvane::OrvaneApp;
using orvane::test::Answer;
using orvane::test::no_reader;
using orvane::test::ReaderScript;
using orvane::test::registered_config;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;

const std::string card = "04:A1:B2:C3";

using Tray = orvane::test::TrayFixture;

// The test scan waited for the service on the GUI thread: for up to 30 s the
// menu did not open and "Zatvori" did nothing.
TEST_F(Tray, DuringATestScanAgainstAHangingServiceTheMenuOpensAndZatvoriEndsTheProgram) {
    SubstituteService service;
    service.set_default(Answer::hang());
    reader->put(card);
    auto app = std::make_unique<OrvaneApp>(orvane::test::scripted_backends(reader));
    appdata.write_config(registered_config(service));  // in the file only: the worker stays idle
    QWidget* icon = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (icon = orvane::test::tray_icon_widget()) != nullptr; }, 3000));

    QElapsedTimer since_scan, since_quit;
    bool hanging = false, menu_opened = false;
    QTimer::singleShot(0, [&] {
        since_scan.start();
        action(*app, "🧪 Testiraj sken")->trigger();
        hanging = service.wait_for_requests(1, 5s);
        QTest::mouseClick(icon, Qt::RightButton);
        menu_opened = QTest::qWaitFor([&] { return app->menu()->isVisible(); }, 2000);
        auto* quit = action(*app, "❌ Zatvori");
        since_quit.start();
        QTest::mouseClick(app->menu(), Qt::LeftButton, {}, app->menu()->actionGeometry(quit).center());
    });
    QObject guard;
    QTimer::singleShot(8000, &guard, [] { QCoreApplication::exit(99); });  // a hang fails, not stalls
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_LT(since_quit.elapsed(), 1000);
    EXPECT_LT(since_scan.elapsed(), 8000);
    EXPECT_TRUE(hanging);
    EXPECT_TRUE(menu_opened);
    EXPECT_TRUE(reader->closed.load());
    // Once the service lets go, the result still arrives as a balloon.
    service.go_down();
    EXPECT_TRUE(orvane::test::wait_for_balloon("Test sken uspješan", 8000));
}

TEST_F(Tray, OneTestScanAtATime) {
    reader->wait_when_empty = true;
    OrvaneApp app(orvane::test::scripted_backends(reader));
    auto* entry = action(app, "🧪 Testiraj sken");
    entry->trigger();
    EXPECT_FALSE(entry->isEnabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader->reads.load() == 1; }, 3000));
    entry->trigger();
    QTest::qWait(300);
    EXPECT_EQ(reader->reads.load(), 1);
    {
        std::lock_guard lock(reader->mutex);
        reader->interrupted = true;  // ends the waiting read: no card then
    }
    reader->changed.notify_all();
    EXPECT_TRUE(orvane::test::wait_for_balloon("Test sken", 5000));
    EXPECT_TRUE(entry->isEnabled());
}

// A registration held the GUI thread for up to 30 s: "Zatvori" and the
// installer's `orvane quit` did nothing meanwhile.
TEST_F(Tray, ZatvoriDuringAHangingRegistrationEndsTheProgram) {
    SubstituteService service;
    service.set_default(Answer::hang());
    auto app = std::make_unique<OrvaneApp>(no_reader());
    QElapsedTimer since_quit;
    bool working = false;
    orvane::test::ModalScript script(
        {[&](QWidget* window) {
             auto* dialog = qobject_cast<orvane::SettingsDialog*>(window);
             ASSERT_TRUE(dialog);
             dialog->api_url_field()->setText(QString::fromStdString(service.base_url()));
             dialog->register_button()->click();
         },
         [](QWidget* window) {
             auto* prompt = qobject_cast<QInputDialog*>(window);
             ASSERT_TRUE(prompt);
             prompt->setTextValue("Kasa-1");
             prompt->accept();
         },
         [&](QWidget* window) {
             auto* dialog = qobject_cast<orvane::SettingsDialog*>(window);
             ASSERT_TRUE(dialog);
             working = service.wait_for_requests(1, 5s) && dialog->working();
             since_quit.start();
             action(*app, "❌ Zatvori")->trigger();
         }},
        15000);
    QTimer::singleShot(0, [&] { app->show_settings(); });
    QObject guard;
    QTimer::singleShot(8000, &guard, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_TRUE(working);
    EXPECT_LT(since_quit.elapsed(), 1000);
    app.reset();  // the dialog is gone: a late answer finds nobody
    service.go_down();
    QTest::qWait(300);
}

} // namespace
