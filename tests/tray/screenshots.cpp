// Renders what a user sees of tray mode to PNGs: the icon's states, the icon
// with a scan balloon, the menu, the status window and the settings dialog
// (with a locked field too, when run as root).
// Run under with_tray.sh: tray_screenshots <output folder>
#include "setup/tray/orvane_app.h"
#include "setup/tray/settings_dialog.h"
#include "setup/tray/tray_icon.h"

#include "tests/support/machine_policy.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>

#include <unistd.h>

namespace {

QString out_dir() {
    auto dir = qEnvironmentVariable("ORVANE_SCREENSHOT_DIR", "screenshots");
    QDir().mkpath(dir);
    return dir;
}

// The top right corner of the screen, where the tray host sits.
void save_corner(const QString& file, int width, int height) {
    auto* screen = QGuiApplication::primaryScreen();
    auto shot = screen->grabWindow(0);
    shot.copy(shot.width() - width, 0, width, height).save(QDir(out_dir()).filePath(file));
}

// The icon's images for installer/make_icon.py, and its four states side by
// side at 32 and 16 px (ready, reports waiting, attention, no reader), in
// colour and as a grey rendering shows them.
TEST(Screenshots, IconImages) {
    for (const int size : orvane::kIconSizes)
        ASSERT_TRUE(orvane::draw_icon(size).save(QDir(out_dir()).filePath(QString("icon-%1.png").arg(size))));
    const int states = static_cast<int>(std::size(orvane::kTillStates));
    QImage strip(states * 56, 40, QImage::Format_ARGB32);
    strip.fill(QColor(0xf3, 0xf4, 0xf6));
    QPainter painter(&strip);
    for (int i = 0; i < states; ++i) {
        painter.drawImage(i * 56 + 4, 4, orvane::draw_icon(32, orvane::kTillStates[i]));
        painter.drawImage(i * 56 + 38, 20, orvane::draw_icon(16, orvane::kTillStates[i]));
    }
    painter.end();
    ASSERT_TRUE(strip.save(QDir(out_dir()).filePath("tray-icons.png")));
    ASSERT_TRUE(strip.convertToFormat(QImage::Format_Grayscale8).save(QDir(out_dir()).filePath("tray-icons-grey.png")));
}

TEST(Screenshots, Render) {
    ASSERT_TRUE(orvane::test::wait_for_tray());
    orvane::test::TempAppData appdata;
    orvane::test::SubstituteService service;
    appdata.write_config(R"({"api_url": ")" + service.base_url() +
                         R"(", "device_id": "kasa-1-7f3a", "location": "Zagreb – ulaz"})");
    auto reader = std::make_shared<orvane::test::ReaderScript>();
    orvane::OrvaneApp app(
        orvane::test::scripted_backends(reader, orvane::ReaderKind::pcsc, "ACS ACR122U PICC Interface 00 00"));
    reader->put("04:A1:B2:C3");
    ASSERT_TRUE(orvane::test::wait_for_balloon("Kartica očitana", 8000));
    reader->card.reset();
    QTest::qWait(400); // let the balloon finish drawing
    save_corner("tray-balloon.png", 420, 130);
    QTest::qWait(5500); // the balloon times out

    auto* icon = orvane::test::tray_icon_widget();
    ASSERT_TRUE(icon);
    app.menu()->popup(icon->mapToGlobal(QPoint(0, icon->height())));
    QTest::qWait(400);
    save_corner("tray-menu.png", 260, 160);
    app.menu()->hide();

    orvane::test::ModalScript status({[](QWidget* box) {
        QTest::qWait(300);
        box->grab().save(QDir(out_dir()).filePath("tray-status.png"));
        orvane::test::click_button(box, "U redu");
    }});
    app.show_status();

    auto shown = app.config();
    shown["api_url"] = orvane::default_settings()["api_url"];
    orvane::SettingsDialog dialog(shown);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::qWait(300);
    dialog.grab().save(QDir(out_dir()).filePath("settings-dialog.png"));
    dialog.hide();

    // The address set by the administrator: the field drawn disabled. The
    // policy must be root's, so only a run as root shows it.
    if (::geteuid() != 0) return;
    orvane::test::MachinePolicy policy;
    policy.write(R"({"api_url": "https://evidencija.firma.hr/api", "locked": ["api_url"]})");
    orvane::SettingsDialog locked(orvane::load_config());
    locked.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&locked));
    QTest::qWait(300);
    locked.grab().save(QDir(out_dir()).filePath("settings-dialog-locked.png"));
}

} // namespace
