// The tray's single-instance pipe on Windows, run under wine: named pipes are
// one namespace for every user and session of the machine, so the pipe must
// let only its own user in.
#include "setup/tray/desktop/instance_pipe_windows.h"
#include "setup/tray/desktop/single_instance.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLockFile>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct LocalFreer {
    void operator()(void* p) const noexcept { LocalFree(p); }
};
struct HandleCloser {
    void operator()(HANDLE h) const noexcept { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::vector<unsigned char> current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

TEST(SingleInstanceOnWindows, PipeAdmitsItsOwnUserOnly) {
    orvane::test::TempAppData appdata;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    orvane::SingleInstance instance(QStringLiteral("pipe-access-test"));
    ASSERT_TRUE(instance.claim());

    const std::wstring path = instance.server_path().toStdWString();
    ASSERT_EQ(path.rfind(LR"(\\.\pipe\)", 0), 0u) << instance.server_path().toStdString();
    Handle pipe(CreateFileW(path.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE) << GetLastError();

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw_descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &raw_descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    std::unique_ptr<void, LocalFreer> descriptor(raw_descriptor);
    ASSERT_NE(dacl, nullptr) << "no DACL: everyone may connect";

    const auto user = current_user_sid();
    ASSERT_FALSE(user.empty());
    ASSERT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart),
                         reinterpret_cast<PSID>(const_cast<unsigned char*>(user.data()))));
}

// After `wineserver -k` the pid in the lock left behind was handed to the new
// tray itself: nobody answered on the pipe, and every start stepped aside.
TEST(SingleInstanceOnWindows, ASilentLockIsTakenOverAnOpenOneIsNot) {
    orvane::test::TempAppData appdata;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    const QString key = QStringLiteral("takeover-test");
    { orvane::SingleInstance probe(key); }  // makes the settings folder
    const QString path = QDir(QString::fromStdWString(appdata.folder().wstring()))
                             .filePath("orvane-tray-" +
                                       QString::fromLatin1(
                                           QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16)) +
                                       ".lock");
    QByteArray planted;
    {
        // Open, as a hung tray holds it: kept.
        QLockFile own(path);
        ASSERT_TRUE(own.tryLock(0));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        planted = file.readAll();
        orvane::SingleInstance hung(key);
        EXPECT_FALSE(hung.claim());
    }
    // Naming this very process, and nobody holds it open: taken over.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(planted);
    file.close();
    orvane::SingleInstance first(key);
    EXPECT_TRUE(first.claim());
    orvane::SingleInstance second(key);
    EXPECT_FALSE(second.claim());
}

// The name is this user's and this session's: another session's user who
// knows the key still names another pipe.
TEST(SingleInstanceOnWindows, PipeIsNamedFromTheUsersSidAndSession) {
    const auto user = current_user_sid();
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(const_cast<unsigned char*>(user.data())), &text));
    const QString sid = QString::fromWCharArray(text);
    LocalFree(text);
    DWORD session = 0;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_TRUE(orvane::instance_pipe_path("k").startsWith(
        "\\\\.\\pipe\\orvane-tray-" + sid + '-' + QString::number(session) + '-'))
        << orvane::instance_pipe_path("k").toStdString();
    EXPECT_NE(orvane::instance_pipe_path("k"), orvane::instance_pipe_path("other key"));
}

// A second server for the same name is refused (FILE_FLAG_FIRST_PIPE_INSTANCE),
// so is a tray whose name someone created first; requests reach the first.
TEST(SingleInstanceOnWindows, PipeRefusesASecondServer) {
    const QString path = orvane::instance_pipe_path("second-server-test");
    std::atomic<int> requests{0};
    orvane::InstancePipeServer first([&](const std::string& data) { requests += data == "show\n"; });
    std::string problem;
    ASSERT_TRUE(first.listen(path, &problem)) << problem;
    orvane::InstancePipeServer second([](const std::string&) {});
    EXPECT_FALSE(second.listen(path, &problem));
    EXPECT_EQ(problem, "the pipe's name is taken by another process");

    EXPECT_TRUE(orvane::send_instance_request(path, "show\n", 2000));
    for (int i = 0; i < 500 && requests == 0; ++i) Sleep(20);
    EXPECT_EQ(requests, 1);
    first.close();

    // A squatter's instance made before the tray's: the tray cannot have the name.
    const std::wstring name = path.toStdWString();
    Handle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 0, 512, 0, nullptr));
    ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);
    orvane::InstancePipeServer late([](const std::string&) {});
    EXPECT_FALSE(late.listen(path, &problem));
}

std::string kept_secret(const orvane::test::TempAppData& appdata) {
    std::ifstream in(appdata.folder() / "instance-pipe.key", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name was the SID, the session and a hash of the user's name and APPDATA:
// another account could work it out and make the pipe first. A random part
// made at the first start and kept in the private settings folder is in it now.
TEST(SingleInstanceOnWindows, PipeNameHoldsARandomPartKeptInTheSettingsFolder) {
    orvane::test::TempAppData appdata;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    const QString key = QStringLiteral("secret-test");
    orvane::SingleInstance first(key);
    ASSERT_TRUE(first.claim());
    const std::string secret = kept_secret(appdata);
    ASSERT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos) << secret;
    EXPECT_EQ(first.server_path(), orvane::instance_pipe_path(key + '\n' + QString::fromStdString(secret)));
    EXPECT_NE(first.server_path(), orvane::instance_pipe_path(key));
    orvane::SingleInstance second(key);
    EXPECT_FALSE(second.claim());  // it reached the first one and steps aside
    EXPECT_EQ(kept_secret(appdata), secret);
}

// Someone who learnt the name (pipe names can be listed) makes it while no tray
// runs: the next tray takes a new random part, and later starts reach it there.
TEST(SingleInstanceOnWindows, ANameTakenFirstIsGivenUpForANewOne) {
    orvane::test::TempAppData appdata;
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    const QString key = QStringLiteral("squatted-test");
    const std::string planted(32, 'a');
    std::filesystem::create_directories(appdata.folder());
    std::ofstream(appdata.folder() / "instance-pipe.key", std::ios::binary) << planted;
    const std::wstring squatted = orvane::instance_pipe_path(key + '\n' + QString::fromStdString(planted)).toStdWString();
    Handle squatter(CreateNamedPipeW(squatted.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 0, 512, 0, nullptr));
    ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);

    orvane::SingleInstance first(key);
    ASSERT_TRUE(first.claim());
    const std::string renewed = kept_secret(appdata);
    EXPECT_NE(renewed, planted);
    EXPECT_EQ(first.server_path(), orvane::instance_pipe_path(key + '\n' + QString::fromStdString(renewed)));
    orvane::SingleInstance second(key);
    EXPECT_FALSE(second.claim());
}

} // namespace
