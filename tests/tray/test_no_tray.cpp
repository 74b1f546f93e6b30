// Tray mode on a desktop without a system tray.
#include "setup/tray/tray_mode.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

QString xdotool(const QStringList& args) {
    QProcess p;
    p.start("xdotool", args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(NoTray, TheExecutableWaitsOnItsCriticalBoxThenExitsWithOne) {
    int argc = 1;
    char name[] = "no_tray_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    QProcess tray;
    tray.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tray.start(ORVANE_EXE, QStringList{});
    QString box;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !(box = xdotool({"search", "--onlyvisible", "--name", "^Greška$"})).isEmpty(); }, 10000));
    EXPECT_FALSE(tray.waitForFinished(500)); // it waits for the user
    xdotool({"windowfocus", "--sync", box});
    xdotool({"key", "Return"});
    ASSERT_TRUE(tray.waitForFinished(5000));
    EXPECT_EQ(tray.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tray.exitCode(), 1);
}

// Runs in the constructor of run_tray's application, so the box can be read.
QString seen_title, seen_text;
void answer_the_box() {
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen_title = box->windowTitle();
            seen_text = box->text();
            box->accept();
        }
    });
    poll->start(10);
}

TEST(NoTray, TheBoxNamesTheMissingTray) {
    qAddPreRoutine(answer_the_box);
    char name[] = "orvane";
    char* argv[] = {name, nullptr};
    EXPECT_EQ(orvane::run_tray(1, argv), 1);
    EXPECT_EQ(seen_title, "Greška");
    EXPECT_EQ(seen_text, "System tray nije dostupan");
    // It said so on screen only, not in the log a till's support reads.
    QFile log(QDir(qEnvironmentVariable("APPDATA")).filePath("Orvane/orvane.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[ERROR] orvane: tray: the desktop offers no system tray"));
}

} // namespace
