// OrvaneApp in-process, with a real tray host (trayer) on a private display.
#include "nfc_reader/backends/serial/serial_lock.h"
#include "setup/tray/orvane_app.h"
#include "setup/tray/settings_dialog.h"
#include "setup/tray/texts/ui_texts.h"

#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_fixture.h"
#include "tray_support.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using orvane::OrvaneApp;
using orvane::test::Answer;
using orvane::test::TempAppData;
using orvane::test::no_reader;
using orvane::test::ReaderScript;
using orvane::test::registered_config;
using orvane::test::SubstituteService;

// Drives OrvaneApp inside the test process and checks what a user would see of it: tooltip, icon
// pixels, balloons, the status and settings windows, and how fast it quits. Cards and failures
// come from the scripted `reader` of the fixture, the answers from a SubstituteService, and the
// settings from a configuration file in a temporary folder. Most of the order matters at the
// start: the app takes its settings when constructed, so a test that wants the worker running
// writes them first. Settings written later reach the test scan but leave the worker idle. Modal
// windows need their script set up before they open.
const std::string card = "04:A1:B2:C3";
// A second UID, because a card left resting on the reader is queued once. A fresh report needs a
// different card.
const std::string another_card = "04:D4:E5:F6";

class Tray : public orvane::test::TrayFixture {
protected:
    // Opens the status window by `open` and returns its title and text.
    std::pair<QString, QString> status_window(const std::function<void()>& open) {
        std::pair<QString, QString> seen;
        // The script has to exist before open(), since a modal window can hold the caller in its
        // own event loop until somebody presses the button.
        orvane::test::ModalScript script({[&](QWidget* box) {
            seen = {box->windowTitle(), orvane::test::box_text(box)};
            orvane::test::click_button(box, "U redu");
        }});
        // This may return after the window has closed or before it has opened. The wait below
        // covers both. Its result is dropped: if no window shows up, two empty strings come back
        // and the caller's comparisons fail.
        open();
        (void)QTest::qWaitFor([&] { return script.done() && !QApplication::activeModalWidget(); }, 5000);
        return seen;
    }
};

TEST_F(Tray, SimulatedReaderIsNamedInTheTooltipAndWarnedAbout) {
    OrvaneApp app(no_reader());
    // With no reader to be found the app falls back on the simulated one, and the second tooltip
    // line carries the reader's symbol and name.
    EXPECT_EQ(app.toolTip(), "Orvane — Nema čitača\n🧪 Simulirani čitač");
    auto balloon = orvane::test::wait_for_balloon("Upozorenje");
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->text, "NFC čitač nije pronađen. Koristi se simulirani način rada.");
}

TEST_F(Tray, RealReaderIsAnnounced) {
    // The symbol in the tooltip goes with the reader: this usb one gets 🔌, while the default
    // scripted reader in the icon test below shows 🖥️.
    OrvaneApp app(orvane::test::scripted_backends(reader, orvane::ReaderKind::usb, "ACS ACR122U"));
    EXPECT_EQ(app.toolTip(), "Orvane — Spremno\n🔌 ACS ACR122U");
    auto balloon = orvane::test::wait_for_balloon("NFC čitač detektiran");
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->text, "🔌 ACS ACR122U");
}

TEST_F(Tray, MenuHasItsRows) {
    OrvaneApp app(no_reader());
    QStringList rows;
    // Separators become "-", so a single comparison covers the texts, their order and the place of
    // the dividing line.
    for (auto* a : app.menu()->actions()) rows << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(rows, (QStringList{"📡 Status čitača", "⚙️ Postavke", "🧪 Testiraj sken", "🩺 Dijagnostika", "-", "❌ Zatvori"}));
    EXPECT_EQ(app.contextMenu(), app.menu());
}

// What the tray host shows of the icon now: pixels of each colour.
struct IconColours {
    int blue = 0, grey = 0, amber = 0, white = 0;
};

// Counts exact colour matches in a grab of the icon's widget. Until that widget exists all counts
// are 0, so callers poll for a colour above 0 before they check that another one is absent.
IconColours shown_icon() {
    IconColours seen;
    auto* icon = orvane::test::tray_icon_widget();
    if (!icon) return seen;
    // One fixed 32-bit format makes pixel() comparable with the constants below, whatever format
    // the grab came in. The mask then strips the alpha byte, leaving 0xRRGGBB.
    const QImage image = icon->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb pixel = image.pixel(x, y) & 0xffffff;
            // Each comparison adds 0 or 1. Blended pixels at the edge of a shape match no constant
            // and are not counted, which is why the tests ask for "more than 0" and not for an
            // exact number.
            seen.blue += pixel == 0x2563eb;
            seen.grey += pixel == 0x6b7280;
            seen.amber += pixel == 0xf59e0b;
            seen.white += pixel == 0xffffff;
        }
    return seen;
}

// The icon was a plain blue square whatever the till's state: a service that
// was down, reports piling up, no reader at all looked the same.
TEST_F(Tray, TheIconShowsTheTillsState) {
    SubstituteService service;
    appdata.write_config(registered_config(service));
    // Down before the app starts, yet the first look is still the ready one: an unreachable
    // service changes the icon once a report is waiting, not before.
    service.go_down();
    // Held by pointer so that it can be destroyed in the middle of the test, before the second app
    // puts up its own icon.
    auto app = std::make_unique<OrvaneApp>(orvane::test::scripted_backends(reader));
    IconColours seen;
    // The lambda stores each look in `seen`, so the checks that follow judge the same grab that
    // ended the wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (seen = shown_icon()).blue > 0; }, 5000));
    EXPECT_GT(seen.white, 0);
    EXPECT_EQ(seen.amber, 0);
    EXPECT_EQ(seen.grey, 0);
    EXPECT_EQ(app->toolTip(), "Orvane — Spremno\n🖥️ Test Reader 00 00");

    // Reports wait while the service is down: an amber mark and a tooltip line.
    reader->put(card);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (seen = shown_icon()).amber > 0; }, 10000));
    EXPECT_GT(seen.blue, 0);
    EXPECT_EQ(app->look(), orvane::TillState::waiting);
    // Just the start is compared, which leaves the number of unsent scans open.
    EXPECT_TRUE(app->toolTip().startsWith("Orvane — Skenovi čekaju slanje\n🖥️ Test Reader 00 00\nNeposlani skenovi: "))
        << app->toolTip().toStdString();

    // Delivered once a card gets through again (the next tap, not the resting
    // card, which is queued once): the mark and the line go.
    service.come_up();
    {
        // The worker reads the card on another thread, so it is taken away under the reader's
        // mutex.
        std::lock_guard lock(reader->mutex);
        reader->card.reset();
    }
    const int reads = reader->reads;
    // Two more reads are needed, not one: with `reads` at 10 the wait ends at 12. Read 11 may
    // already have been under way when the card was removed, but a later one has found the reader
    // empty, so the next card counts as a new tap.
    ASSERT_TRUE(QTest::qWaitFor([&] { return reader->reads > reads + 1; }, 5000));
    reader->put(another_card);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown_icon().amber == 0 && seen.blue > 0; }, 15000));
    EXPECT_EQ(app->toolTip(), "Orvane — Spremno\n🖥️ Test Reader 00 00");
    // The first icon has to go before the second app starts, or shown_icon() could pick up the
    // wrong one.
    app.reset();

    // No real reader: the simulated one, grey.
    OrvaneApp simulated(no_reader());
    ASSERT_TRUE(QTest::qWaitFor([&] { return (seen = shown_icon()).grey > 0; }, 5000));
    EXPECT_EQ(seen.blue, 0);
    EXPECT_GT(seen.white, 0);
    EXPECT_EQ(simulated.look(), orvane::TillState::no_reader);
}

TEST_F(Tray, StatusWindowOfAnUnregisteredAndARegisteredWorkstation) {
    {
        // The inner scope ends this app before the configuration is written; the second app then
        // reads the new file as it is constructed.
        OrvaneApp app(no_reader());
        // Goes through the menu entry here, while the second half calls show_status() directly, so
        // both ways to the window are covered.
        auto [title, text] = status_window([&] { action(app, "📡 Status čitača")->trigger(); });
        EXPECT_EQ(title, "Orvane — Status");
        EXPECT_EQ(text, "Čitač: Simulirani čitač\nTip: mock\nAPI: " +
                            QString::fromStdString(orvane::default_settings()["api_url"].get<std::string>()) +
                            "\nDevice ID: nije registriran\nLokacija: nije podešeno\nZapisnik: " +
                            QString::fromStdString(appdata.folder().string()));
    }
    appdata.write_config(R"({"api_url": "http://127.0.0.1:9/api", "device_id": "dev-7", "location": "Ulaz"})");
    OrvaneApp app(orvane::test::scripted_backends(reader, orvane::ReaderKind::pcsc, "ACS ACR39U"));
    auto [title, text] = status_window([&] { app.show_status(); });
    EXPECT_EQ(text, "Čitač: ACS ACR39U\nTip: pcsc\nAPI: http://127.0.0.1:9/api\nDevice ID: dev-7\nLokacija: Ulaz"
                    "\nZapisnik: " +
                        QString::fromStdString(appdata.folder().string()));
}

// A serial port refused for a lock file gets a line of its own, gone once the port opens.
TEST_F(Tray, TheStatusWindowNamesTheLockFileInTheWay) {
    OrvaneApp app(no_reader());
    // The record is kept outside the app, by port. The expected line uses the port, the lock file
    // and its owner; the last field, about the pid, does not appear in it.
    orvane::note_serial_lock({"/dev/rfcomm0", "/var/lock/LCK..rfcomm0", "mallory", "pid 4242, not running"});
    auto [title, text] = status_window([&] { app.show_status(); });
    // Cleared as soon as the first text is taken. The second window is built from the same app,
    // which shows that the line follows the record and is not remembered by the window.
    orvane::forget_serial_lock("/dev/rfcomm0");
    EXPECT_TRUE(text.endsWith("\nPort zaključan: /dev/rfcomm0 — datoteka /var/lock/LCK..rfcomm0 (vlasnik: mallory)"))
        << text.toStdString();
    auto [later_title, later] = status_window([&] { app.show_status(); });
    EXPECT_FALSE(later.contains("Port zaključan")) << later.toStdString();
}

// Qt's own button read "OK".
// Once a report went out, the status window names the protocol its connection settled on.
TEST_F(Tray, TheStatusWindowNamesTheProtocolOfTheServicesConnection) {
    SubstituteService service;
    appdata.write_config(registered_config(service));
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    // Waiting for the balloon puts the report's outcome before the window; opened earlier, it
    // could have no protocol to name.
    ASSERT_TRUE(orvane::test::wait_for_balloon("Kartica očitana", 8000));
    auto [title, text] = status_window([&] { app.show_status(); });
    EXPECT_TRUE(text.endsWith("\nProtokol: HTTP/1.1")) << text.toStdString();
}

TEST_F(Tray, TheStatusWindowsButtonIsCroatian) {
    OrvaneApp app(no_reader());
    QStringList buttons;
    orvane::test::ModalScript script({[&](QWidget* box) {
        // Qt marks a keyboard shortcut with "&" in the button's text, so it is removed before
        // comparing.
        for (auto* button : box->findChildren<QAbstractButton*>()) buttons << button->text().remove('&');
        orvane::test::click_button(box, "U redu");
    }});
    app.show_status();
    EXPECT_EQ(buttons, QStringList{"U redu"});
}

// The reader stops answering (nothing else answers either): an error in the
// log, and the tooltip and the status window say so within a look.
TEST_F(Tray, ReaderThatStopsAnsweringIsLoggedAndShown) {
    auto backends = orvane::test::scripted_backends(reader, orvane::ReaderKind::usb, "PN532");
    // The first call hands out the scripted reader, each later one null. The count sits behind a
    // shared_ptr because copying a std::function copies its captures: with a plain int, every copy
    // of the backend would start again at 0.
    backends[0].make = [make = backends[0].make, made = std::make_shared<int>(0)]() {
        return (*made)++ == 0 ? make() : nullptr;  // later looks find nothing
    };
    // Set up before the app so that no error logged from its start onwards is missed.
    orvane::test::LogCapture log(spdlog::level::err);
    OrvaneApp app(std::move(backends));
    EXPECT_EQ(app.toolTip(), "Orvane — Spremno\n🔌 PN532");
    reader->lost = true;
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.toolTip() == "Orvane — Potrebna pažnja\n🔌 PN532 — Čitač ne odgovara"; }, 8000))
        << app.toolTip().toStdString();
    EXPECT_NE(log.text().find("error reader: PN532 (usb) does not answer"), std::string::npos) << log.text();
    auto [title, text] = status_window([&] { app.show_status(); });
    EXPECT_TRUE(text.startsWith("Čitač: PN532\nČitač ne odgovara\nTip: usb\n")) << text.toStdString();
}

TEST_F(Tray, DoubleClickOpensTheStatusWindowASingleClickNothing) {
    OrvaneApp app(no_reader());
    QWidget* icon = nullptr;
    // The icon's widget may appear some time after the app is constructed, so a click has to wait
    // for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return (icon = orvane::test::tray_icon_widget()) != nullptr; }, 3000));
    QTest::mouseClick(icon, Qt::LeftButton);
    // Absence can only be shown by waiting: half a second passes with the event loop running and
    // no modal window may turn up.
    EXPECT_FALSE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 500));
    auto [title, text] = status_window([&] { QTest::mouseDClick(icon, Qt::LeftButton); });
    EXPECT_EQ(title, "Orvane — Status");
}

TEST_F(Tray, TestScanWithoutACard) {
    OrvaneApp app(no_reader());
    app.test_scan();
    auto balloon = orvane::test::wait_for_balloon("Test sken");
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->text, "Nema kartice. Prislonite karticu na čitač.");
}

enum class SettingsFile { registered_in_file, unregistered, no_folder };

// `requests` is an exact count of what the service received. With the service down it is 0 and
// `unsent` is 1, as the report stays in the outbox; unregistered, both are 0 because no report is
// made.
struct TestScanCase {
    const char* name;
    SettingsFile settings;
    const char* text;
    std::size_t requests;
    bool service_down = false;
    std::size_t unsent = 0;  // counted by the tray afterwards: the test scan's report queues in its outbox
};

// GoogleTest finds this overload by its name and prints the case's name in messages instead of the
// struct's bytes.
void PrintTo(const TestScanCase& c, std::ostream* os) { *os << c.name; }

class TestScanWithCard : public Tray, public ::testing::WithParamInterface<TestScanCase> {};

TEST_P(TestScanWithCard, ShowsTheUidAndReportsWhenRegistered) {
    SubstituteService service;
    QTemporaryDir dir;
    QFile blocker(dir.filePath("not-a-folder"));
    // APPDATA naming a file: the settings folder cannot be created.
    if (GetParam().settings == SettingsFile::no_folder) {
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        qputenv("APPDATA", blocker.fileName().toLocal8Bit());
    }
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    if (GetParam().settings == SettingsFile::no_folder) {
        EXPECT_EQ(app.config(), orvane::default_settings());
    }
    // Registered only in the file: the worker stays idle, the test scan reports.
    if (GetParam().settings == SettingsFile::registered_in_file) appdata.write_config(registered_config(service));
    if (GetParam().service_down) service.go_down();

    app.test_scan();
    auto balloon = orvane::test::wait_for_balloon("Test sken uspješan");
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->text.toStdString(), GetParam().text);
    // An exact count also proves that the worker added no report of its own. It is an ASSERT
    // because the body of request 0 is read next.
    ASSERT_EQ(service.request_count(), GetParam().requests);
    if (GetParam().requests) {
        auto body = nlohmann::json::parse(service.requests()[0].body);
        EXPECT_EQ(body["uid"], card);
        EXPECT_EQ(body["device_id"], "dev-1");
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.sender().unsent() == GetParam().unsent; }, 2000))
        << app.sender().unsent();
}

// The case names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Settings, TestScanWithCard,
    ::testing::Values(
        TestScanCase{"RegisteredInTheFile", SettingsFile::registered_in_file,
                     "UID: 04:A1:B2:C3\nOdgovor servera: check_in", 1},
        TestScanCase{"RegisteredInTheFileServiceDown", SettingsFile::registered_in_file, "UID: 04:A1:B2:C3", 0,
                     true, 1},
        TestScanCase{"Unregistered", SettingsFile::unregistered, "UID: 04:A1:B2:C3", 0},
        TestScanCase{"NoSettingsFolder", SettingsFile::no_folder, "UID: 04:A1:B2:C3", 0}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Tray, UnregisteredWorkerNeitherReadsNorReports) {
    SubstituteService service;
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    // Gives a wrongly started worker time to show itself: the card is already on the reader, so a
    // single read would spoil the count of 0.
    QTest::qWait(2500);
    EXPECT_EQ(reader->reads.load(), 0);
    EXPECT_EQ(service.request_count(), 0u);
}

struct WorkerCase {
    const char* name;
    // An empty optional also skips the checks of the request body, as nothing reaches the service.
    std::optional<Answer> answer; // nothing: the service is down
    const char* text;
};

void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class Worker : public Tray, public ::testing::WithParamInterface<WorkerCase> {};

// A name of 900,000 characters is cut to 99 and an ellipsis, 100 in all. The string lives at
// namespace scope because WorkerCase keeps only the pointer from c_str(), which must stay valid
// while the tests run.
const std::string huge_name_text = "UID: 04:A1:B2:C3... — " + std::string(99, 'x') + "…";
// Not delivered: the balloon says the scan was kept for later.
const std::string kept_text = std::string("UID: 04:A1:B2:C3...\n") + orvane::ui_text::kScanKept;

TEST_P(Worker, ReportsAndAnnouncesACard) {
    SubstituteService service;
    if (GetParam().answer) service.set_default(*GetParam().answer);
    appdata.write_config(registered_config(service));
    if (!GetParam().answer) service.go_down();
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    auto balloon = orvane::test::wait_for_balloon("Kartica očitana", 8000);
    ASSERT_TRUE(balloon);
    EXPECT_EQ(balloon->text.toStdString(), GetParam().text);
    EXPECT_EQ(balloon->text_format, Qt::PlainText);  // markup in a name is shown as typed
    if (GetParam().answer) {
        // Guards the access to request 0 below; further requests would do no harm.
        ASSERT_GE(service.request_count(), 1u);
        auto body = nlohmann::json::parse(service.requests()[0].body);
        EXPECT_EQ(body["uid"], card);
        EXPECT_EQ(body["location"], "Ulaz");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Worker,
    ::testing::Values(
        // The service's action on a second line.
        WorkerCase{"EmployeeNamed", Answer::reply(200, R"({"employee": "Ana", "action": "check_in"})"),
                   "UID: 04:A1:B2:C3... — Ana\nDolazak"},
        WorkerCase{"EmployeeMissing", Answer::reply(200, R"({"action": "check_out"})"),
                   "UID: 04:A1:B2:C3... — radnik\nOdlazak"},
        WorkerCase{"ActionWithAForgedLine",
                   Answer::reply(200, R"({"employee": "Ana", "action": "check_in\n\u202eUID: 04:00\u2028x"})"),
                   "UID: 04:A1:B2:C3... — Ana\ncheck_in UID: 04:00x"},
        WorkerCase{"EmptyResult", Answer::reply(200, "{}"), "UID: 04:A1:B2:C3..."},
        // A 900 KB name froze the GUI for seconds per balloon; control and bidi
        // characters went into the balloon as sent.
        WorkerCase{"HugeName", Answer::reply(200, R"({"employee": ")" + std::string(900'000, 'x') + R"("})"),
                   huge_name_text.c_str()},
        WorkerCase{"ControlAndBidiInTheName",
                   Answer::reply(200, R"({"employee": "\u202eAna\n\u0007Ivi\u0107\u2066\u001b[0m"})"),
                   "UID: 04:A1:B2:C3... — Ana Ivić[0m"},
        // A forged second line and invisible marks.
        WorkerCase{"LineSeparatorAndMarksInTheName",
                   Answer::reply(200, R"({"employee": "Ana\u2028Tip: pcsc\u200f\u200b\ufeff"})"),
                   "UID: 04:A1:B2:C3... — AnaTip: pcsc"},
        WorkerCase{"MarkupInTheName", Answer::reply(200, R"({"employee": "<b>Ana</b> <img src=x> &amp;"})"),
                   "UID: 04:A1:B2:C3... — <b>Ana</b> <img src=x> &amp;"},
        WorkerCase{"ServiceDown", std::nullopt, kept_text.c_str()}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Tray, SaveThatPutsADeviceIdInMemoryStartsTheWorker) {
    SubstituteService service;
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    QTest::qWait(300);
    // Fixes the starting point: no reads before the save, so the request at the end can be put
    // down to the saved device id.
    EXPECT_EQ(reader->reads.load(), 0);
    orvane::test::ModalScript script({[&](QWidget* window) {
        auto* dialog = qobject_cast<orvane::SettingsDialog*>(window);
        // ASSERT returns from the lambda alone. The dialog then stays open without its fields
        // being filled in.
        ASSERT_TRUE(dialog);
        dialog->api_url_field()->setText(QString::fromStdString(service.base_url()));
        // The spaces are deliberate: the saved id must come out as "dev-1".
        dialog->device_id_field()->setText(" dev-1 ");
        orvane::test::click_button(dialog, "💾 Spremi");
    }});
    app.show_settings();
    EXPECT_EQ(app.config()["device_id"], "dev-1");
    EXPECT_TRUE(service.wait_for_requests(1, 5s));
}

// The two places where the worker can be blocked when the user quits: waiting for the service's
// answer or waiting for a card.
struct QuitCase {
    const char* name;
    bool hanging_report; // else: the worker waits inside a read
};

void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.name; }

class Quit : public Tray, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(Quit, ZatvoriEndsTheEventLoopAtOnce) {
    SubstituteService service;
    service.set_default(Answer::hang());
    appdata.write_config(registered_config(service));
    if (GetParam().hanging_report) reader->put(card);
    // Makes a read without a card block instead of returning at once, which is what the
    // DuringARead case relies on.
    reader->wait_when_empty = true;
    auto app = std::make_unique<OrvaneApp>(orvane::test::scripted_backends(reader));
    // Quitting starts once the worker has reached the chosen spot: the service holds its request,
    // or a read has been counted.
    if (GetParam().hanging_report)
        ASSERT_TRUE(service.wait_for_requests(1, 5s));
    else
        ASSERT_TRUE(QTest::qWaitFor([&] { return reader->reads.load() > 0; }, 5000));

    QElapsedTimer clock;
    // Queued, so that it runs inside exec(); a quit asked for before the loop starts would have no
    // effect. The clock starts here too and measures the quit alone.
    QTimer::singleShot(0, [&] {
        clock.start();
        action(*app, "❌ Zatvori")->trigger();
    });
    // Serves as the timer's context: when it is destroyed at the end of the test the pending
    // exit(99) is cancelled and cannot end the event loop of a later test.
    QObject guard;
    QTimer::singleShot(5000, &guard, [] { QCoreApplication::exit(99); }); // a hang fails, not stalls
    // 0 means that the menu entry ended the loop, 99 that the five-second timer had to.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(reader->closed.load());
    service.go_down(); // lets the hanging report end before the worker is left behind
}

INSTANTIATE_TEST_SUITE_P(Moments, Quit,
                         ::testing::Values(QuitCase{"DuringAHangingReport", true},
                                           QuitCase{"DuringARead", false}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
