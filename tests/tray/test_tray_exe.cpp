// The real executable in tray mode, driven from outside with xdotool.
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

namespace {

// Runs xdotool and gives its output, trimmed.
QString xdotool(const QStringList& args, int timeout_ms = 10000) {
    QProcess p;
    p.start("xdotool", args);
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished();
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The first window whose name matches, waiting for it to appear.
QString find_window(const QString& name, int timeout_ms = 10000) {
    QString id;
    (void)QTest::qWaitFor(
        [&] { return !(id = xdotool({"search", "--name", "^" + name + "$"}).section('\n', 0, 0)).isEmpty(); },
        timeout_ms);
    return id;
}

using Tray = orvane::test::TrayProcess;

class Executable : public ::testing::Test {
protected:
    QString log_text() const {
        QFile log(QDir(QString::fromStdString(appdata.folder().string())).filePath("orvane.log"));
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }

    orvane::test::TempAppData appdata;
};

TEST_F(Executable, SecondStartOpensTheStatusWindowOfTheFirstAndExits) {
    Tray first;
    ASSERT_TRUE(orvane::test::wait_for_tray());
    ASSERT_TRUE(first.wait_started());

    Tray second;
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_FALSE(find_window("Orvane — Status").isEmpty());
    EXPECT_EQ(first.state(), QProcess::Running);
}

// An installer's upgrade: the running tray quits as "Zatvori" makes it, even
// with its status window open, and `orvane quit` returns once it is gone.
TEST_F(Executable, QuitEndsTheRunningTrayWithItsStatusWindowOpen) {
    Tray first;
    ASSERT_TRUE(orvane::test::wait_for_tray());
    ASSERT_TRUE(first.wait_started());
    Tray second;
    ASSERT_TRUE(second.waitForFinished(5000));
    ASSERT_FALSE(find_window("Orvane — Status").isEmpty());

    Tray quit({"quit"});
    ASSERT_TRUE(quit.waitForFinished(15000));
    EXPECT_EQ(quit.exitCode(), 0) << quit.log().toStdString();
    ASSERT_TRUE(first.waitForFinished(3000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);

    Tray next;
    EXPECT_TRUE(next.wait_started());
}

// An administrator's `pkill -x orvane-tray` before an upgrade: the tray quits
// as "Zatvori" makes it (exit 0, the quit logged), not killed in the middle.
TEST_F(Executable, ATermSignalEndsTheTrayAsZatvoriDoes) {
    Tray first;
    ASSERT_TRUE(orvane::test::wait_for_tray());
    ASSERT_TRUE(first.wait_started());
    ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
    ASSERT_TRUE(first.waitForFinished(5000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_TRUE(log_text().contains("tray: asked to end by a signal")) << log_text().toStdString();

    Tray next;
    EXPECT_TRUE(next.wait_started());
}

// FIFOs planted at the names the tray reads and appends to: it starts, its
// status window opens, nothing waits on them.
TEST_F(Executable, FifosAtItsFileNamesNeitherStopTheStartNorTheStatusWindow) {
    QDir().mkpath(QString::fromStdString(appdata.folder().string()));
    for (const char* name : {"config.json", "orvane.log", "orvane.1.log"})
        ASSERT_EQ(::mkfifo((appdata.folder() / name).c_str(), 0600), 0) << name;
    ASSERT_TRUE(orvane::test::wait_for_tray());
    Tray first;
    ASSERT_TRUE(first.wait_started()) << first.log().toStdString();
    EXPECT_TRUE(first.log().contains("no orvane.log: ")) << first.log().toStdString();
    Tray second;
    ASSERT_TRUE(second.waitForFinished(5000));
    EXPECT_FALSE(find_window("Orvane — Status").isEmpty());
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(Executable, QuitWithNoTrayRunningSaysSo) {
    Tray quit({"quit"});
    ASSERT_TRUE(quit.waitForFinished(15000));
    EXPECT_EQ(quit.exitCode(), 1);
}

TEST_F(Executable, ANameLeftByACrashedTrayDoesNotBlockTheNextStart) {
    ASSERT_TRUE(orvane::test::wait_for_tray());
    {
        Tray crashed;
        ASSERT_TRUE(crashed.wait_started());
        ::kill(static_cast<pid_t>(crashed.processId()), SIGKILL);
        ASSERT_TRUE(crashed.waitForFinished(5000));
    }
    Tray next;
    ASSERT_TRUE(next.wait_started());
    EXPECT_FALSE(next.waitForFinished(1000));
    EXPECT_EQ(next.state(), QProcess::Running);
}

// A host's `orvane bridge` that got the pid of a tray gone in a power cut:
// the lock named a live process of the same name, nobody answered on the
// socket, and the tray never started again.
TEST_F(Executable, ALockNamingALiveBridgeDoesNotKeepTheTrayOut) {
    ASSERT_TRUE(orvane::test::wait_for_tray());
    Tray bridge({"bridge"});
    ASSERT_TRUE(bridge.waitForStarted());
    const QString key = qEnvironmentVariable("USER") + '\n' + qEnvironmentVariable("APPDATA");
    const QString lock = QDir(qEnvironmentVariable("XDG_RUNTIME_DIR"))
                             .filePath("orvane-tray-" +
                                       QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1)
                                                               .toHex()
                                                               .left(16)) +
                                       ".lock");
    QFile planted(lock);
    ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
    planted.write(QByteArray::number(bridge.processId()) + "\norvane\n" + QHostInfo::localHostName().toUtf8() + "\n");
    planted.close();

    Tray tray;
    ASSERT_TRUE(tray.wait_started()) << tray.log().toStdString();
    EXPECT_TRUE(tray.log().contains(QString("the lock of pid %1 had nobody answering").arg(bridge.processId())))
        << tray.log().toStdString();
    EXPECT_EQ(tray.state(), QProcess::Running);
    EXPECT_EQ(bridge.state(), QProcess::Running);
}

TEST_F(Executable, ZatvoriFromTheMenuEndsTheProcessAndKeepsTheLog) {
    appdata.write_config(R"({"api_url": "http://127.0.0.1:9/api", "device_id": "dev-1"})");
    ASSERT_TRUE(orvane::test::wait_for_tray());
    Tray tray;
    ASSERT_TRUE(tray.wait_started());
    // trayer embeds the icon in its panel window; a right click there opens the menu.
    auto panel = find_window("panel", 5000);
    ASSERT_FALSE(panel.isEmpty());
    xdotool({"mousemove", "--window", panel, "12", "16", "click", "3"});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !xdotool({"search", "--onlyvisible", "--class", "orvane"}).isEmpty(); }, 3000));
    QTest::qWait(200);
    xdotool({"key", "Up", "Return"});
    ASSERT_TRUE(tray.waitForFinished(3000));
    EXPECT_EQ(tray.exitCode(), 0);
    EXPECT_TRUE(log_text().contains("[INFO] orvane: reader: Simulirani čitač (mock)"))
        << log_text().toStdString();
}

} // namespace
