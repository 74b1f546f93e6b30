// One tray per user, with another local user planting a lock or a socket
// under the names the tray would use in the shared temp folder.
#include "setup/tray/desktop/single_instance.h"

#include "tests/support/child_body.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_appdata.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLockFile>
#include <QSaveFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using orvane::SingleInstance;
using orvane::test::LogCapture;
using orvane::test::TempAppData;
using ::testing::HasSubstr;

const QString kKey = "till user\n/some/appdata";

// Where the tray once put its lock and socket: predictable names in the temp folder.
QString shared_temp_name() {
    return QDir(QDir::tempPath())
        .filePath("orvane-tray-" +
                  QString::fromLatin1(QCryptographicHash::hash(kKey.toUtf8(), QCryptographicHash::Sha1).toHex().left(16)));
}

// The victim's side, in its own process: a Qt application and no runtime folder.
std::string as_victim(const std::function<std::string()>& body) {
    return orvane::test::run_as_user(orvane::test::kVictimUid, [&]() -> std::string {
        unsetenv("XDG_RUNTIME_DIR");
        int argc = 1;
        char name[] = "orvane";
        char* argv[] = {name, nullptr};
        QCoreApplication app(argc, argv);
        return body();
    });
}

// A listening socket of another user, ready to hear whoever connects.
struct PlantedSocket {
    explicit PlantedSocket(const std::string& path) : path_(path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0 &&
                ::chown(path.c_str(), orvane::test::kOtherUid, orvane::test::kOtherUid) == 0 &&
                ::chmod(path.c_str(), 0777) == 0;
    }
    ~PlantedSocket() {
        ::close(fd);
        ::unlink(path_.c_str());
    }
    bool contacted() const {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }
    int fd = -1;
    bool bound = false;
    std::string path_;
};

// The planted lock made the tray exit at once, status 0, no log line.
TEST(SingleInstance, LockPlantedInTheTempFolderDoesNotStopTheTray) {
    if (auto why = orvane::test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    std::ofstream(appdata.folder()) << "a file where the settings folder belongs";
    const QString planted = shared_temp_name() + ".lock";
    QFile::remove(planted);
    QLockFile theirs(planted);  // held by a live process, as the other user's was
    ASSERT_TRUE(theirs.tryLock(0));
    ASSERT_EQ(::chown(planted.toLocal8Bit().constData(), orvane::test::kOtherUid, orvane::test::kOtherUid), 0);

    const std::string failure = as_victim([]() -> std::string {
        LogCapture log(spdlog::level::info);
        SingleInstance instance(kKey);
        if (!instance.claim()) return "stepped aside for a planted lock";
        if (log.text().find("running without the check") == std::string::npos) return "logged: " + log.text();
        return "";
    });
    EXPECT_EQ(failure, "");
}

// The running tray's socket could not take the planted one's place, so a
// second start asked the other user's program to show itself.
TEST(SingleInstance, SecondStartNeverTalksToASocketPlantedInTheTempFolder) {
    if (auto why = orvane::test::other_user_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempAppData appdata;
    fs::permissions(appdata.root(), static_cast<fs::perms>(0755));
    ASSERT_EQ(::chown(appdata.root().c_str(), orvane::test::kVictimUid, orvane::test::kVictimUid), 0);
    PlantedSocket planted(shared_temp_name().toStdString());
    ASSERT_TRUE(planted.bound);

    const std::string failure = as_victim([]() -> std::string {
        LogCapture log(spdlog::level::info);
        SingleInstance first(kKey);
        if (!first.claim()) return "the first start stepped aside";
        SingleInstance second(kKey);
        if (second.claim()) return "the second start ran too";
        if (log.text().find("a tray runs already") == std::string::npos) return "logged: " + log.text();
        if (log.text().find("and was asked for its status window") == std::string::npos) return "not asked: " + log.text();
        return "";
    });
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(planted.contacted());
}

// After wine's restart (or a power cut, or an installer's forced end) the pid
// in a lock left behind was alive again, once even as the new tray itself:
// nobody answered on the socket, and every later start stepped aside for good.
TEST(SingleInstance, ALockNamingALiveProcessWithNobodyAnsweringIsTakenOver) {
    TempAppData appdata;
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    unsetenv("XDG_RUNTIME_DIR");  // the lock then lives in the settings folder
    int argc = 1;
    char name[] = "orvane";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    {
        SingleInstance probe(kKey);  // makes the settings folder
    }
    const QString lock_path = QDir(QString::fromStdString(appdata.folder().string()))
                                  .filePath(fs::path(shared_temp_name().toStdString()).filename().string().c_str()) +
                              ".lock";
    // A lock naming this very process, as a live one of the same name. While
    // it is held (an flock, as a hung tray holds it) it is not taken over.
    QByteArray planted;
    {
        QLockFile own(lock_path);
        ASSERT_TRUE(own.tryLock(0));
        QFile file(lock_path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        planted = file.readAll();
        LogCapture log(spdlog::level::info);
        SingleInstance hung(kKey);
        EXPECT_FALSE(hung.claim());
        EXPECT_THAT(log.text(), HasSubstr("did not answer; this one exits"));
    }
    // Then nobody holds it open, as after a crash.
    QSaveFile file(lock_path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(planted);
    ASSERT_TRUE(file.commit());

    LogCapture log(spdlog::level::info);
    SingleInstance first(kKey);
    EXPECT_TRUE(first.claim()) << log.text();
    EXPECT_THAT(log.text(), HasSubstr("had nobody answering within a second; taken over"));
    // It holds the lock and answers now: the next start steps aside.
    SingleInstance second(kKey);
    EXPECT_FALSE(second.claim());
    EXPECT_THAT(log.text(), HasSubstr("was asked for its status window"));
    if (!runtime.isNull()) setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
}

} // namespace
