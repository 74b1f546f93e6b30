// The bundle for support: what `orvane diagnostics FILE` writes (the real
// program), read back with Qt's zip reader; no secret and no whole UID in it.
#include "setup/delivery/outbox.h"
#include "setup/tray/diagnostics/diagnostics.h"

#include "tests/support/child_process.h"
#include "tests/support/machine_policy.h"
#include "tests/support/temp_appdata.h"

#include <QByteArray>
#include <QString>
#include <QtGui/private/qzipreader_p.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <unistd.h>

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const std::string kProxyPassword = "t@jna-Lozinka";
const std::string kUid = "04:A1:B2:C3:D4:E5:F6";

// Every entry of the zip by name.
std::map<std::string, std::string> unzipped(const std::filesystem::path& file) {
    QZipReader zip(QString::fromStdString(file.string()));
    std::map<std::string, std::string> entries;
    for (const auto& info : zip.fileInfoList())
        entries[info.filePath.toStdString()] = zip.fileData(info.filePath).toStdString();
    return entries;
}

std::string hours_ago(int hours) {
    const std::time_t then = std::time(nullptr) - hours * 3600;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", std::localtime(&then));
    return text;
}

class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        appdata.write_config(R"({"api_url": "https://it:key@attendance.example/api", "device_id": "kasa-1-7f3a",
                                 "location": "Ulaz", "proxy": "http://kasa:)" + kProxyPassword +
                             R"(@proxy.firma.hr:3128"})");
        // An older version's lines, with what the log no longer writes.
        std::ofstream(appdata.folder() / "orvane.log")
            << "2027-01-04 16:53:12,345 [INFO] orvane: reader: ACS ACR122U (pcsc)\n"
               "2027-01-04 16:53:13,001 [WARNING] orvane: send_scan: card " + kUid + " via http://kasa:" +
                   kProxyPassword + "@proxy.firma.hr:3128\n";
        std::ofstream(appdata.folder() / "orvane.1.log") << "2027-01-03 08:00:00,000 [INFO] orvane: older\n";
        orvane::Outbox outbox(appdata.folder());
        outbox.append(Json{{"device_id", "kasa-1-7f3a"}, {"uid", kUid}, {"timestamp", hours_ago(3)}}.dump());
        outbox.append(Json{{"device_id", "kasa-1-7f3a"}, {"uid", "04:00:00:01"}, {"timestamp", hours_ago(1)}}.dump());
    }

    // The settings of `appdata` (inherited), and no pcscd of this machine.
    orvane::test::ChildOptions options() const {
        orvane::test::ChildOptions options;
        options.env["PCSCLITE_CSOCK_NAME"] = orvane::test::no_reader_env(home.path()).at("PCSCLITE_CSOCK_NAME");
        return options;
    }

    orvane::test::TempAppData appdata;
    orvane::test::PrivateDir home;
};

TEST_F(Diagnostics, TheCommandWritesWhatSupportNeedsAndNoSecret) {
    const auto file = std::filesystem::path(home.path()) / "bundle.zip";
    orvane::test::ChildProcess orvane({ORVANE_EXE, "diagnostics", file.string()}, options());
    EXPECT_EQ(orvane.read_to_end(30s), file.string() + "\n") << orvane.stderr_text();
    const auto exit = orvane.wait(10s);
    ASSERT_TRUE(exit && exit->exited) << orvane.stderr_text();
    EXPECT_EQ(exit->code, 0) << orvane.stderr_text();

    const auto entries = unzipped(file);
    for (const char* name : {"about.txt", "settings.json", "readers.json", "outbox.json", "logs/orvane.log",
                             "logs/orvane.1.log"})
        EXPECT_TRUE(entries.count(name)) << name;
    EXPECT_NE(entries.at("about.txt").find("Orvane " ORVANE_VERSION "\nPlatform: "), std::string::npos)
        << entries.at("about.txt");
    EXPECT_NE(entries.at("about.txt").find(appdata.folder().string()), std::string::npos) << entries.at("about.txt");

    const auto settings = Json::parse(entries.at("settings.json"));
    EXPECT_EQ(settings["proxy"], (Json{{"value", "http://proxy.firma.hr:3128"}, {"source", "user"}}));
    EXPECT_EQ(settings["api_url"], (Json{{"value", "https://attendance.example/api"}, {"source", "user"}}));
    EXPECT_EQ(settings["device_id"], (Json{{"value", "…3a"}, {"source", "user"}}));  // as the log masks it
    EXPECT_EQ(settings["location"], (Json{{"value", "Ulaz"}, {"source", "user"}}));
    EXPECT_EQ(settings["auto_start"]["source"], "default");

    const auto outbox = Json::parse(entries.at("outbox.json"));
    EXPECT_EQ(outbox["queued"], 2);
    EXPECT_EQ(outbox["set_aside"], 0);
    EXPECT_NE(outbox["oldest"].get<std::string>().find("UID …:E5:F6"), std::string::npos) << outbox.dump();
    EXPECT_NEAR(outbox["oldest_age_seconds"].get<double>(), 3 * 3600, 600) << outbox.dump();
    EXPECT_TRUE(Json::parse(entries.at("readers.json")).is_array());

    // The log's lines are there, what they should not hold masked.
    EXPECT_NE(entries.at("logs/orvane.log").find("reader: ACS ACR122U (pcsc)"), std::string::npos);
    EXPECT_NE(entries.at("logs/orvane.log").find("card …:E5:F6 via http://…@proxy.firma.hr:3128"), std::string::npos)
        << entries.at("logs/orvane.log");
    EXPECT_NE(entries.at("logs/orvane.log").find("16:53:13,001"), std::string::npos);  // a time is no UID
    for (const auto& [name, content] : entries) {
        EXPECT_EQ(content.find("jna-Lozinka"), std::string::npos) << name;
        EXPECT_EQ(content.find("it:key"), std::string::npos) << name;
        EXPECT_EQ(content.find(kUid), std::string::npos) << name;
        EXPECT_EQ(content.find("kasa-1-7f3a"), std::string::npos) << name;
    }
}

// Without FILE, the Desktop when there is one, else the home folder.
TEST_F(Diagnostics, WithoutAFileTheBundleGoesToTheDesktopElseHome) {
    for (const bool desktop : {false, true}) {
        if (desktop) std::filesystem::create_directory(std::filesystem::path(home.path()) / "Desktop");
        auto with_home = options();
        with_home.env["HOME"] = home.path();
        orvane::test::ChildProcess orvane({ORVANE_EXE, "diagnostics"}, with_home);
        const auto printed = orvane.read_to_end(30s).value_or("");
        ASSERT_TRUE(orvane.wait(10s)) << orvane.stderr_text();
        const std::filesystem::path file = printed.substr(0, printed.find('\n'));
        EXPECT_EQ(file.parent_path(), desktop ? std::filesystem::path(home.path()) / "Desktop" : std::filesystem::path(home.path()));
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << printed;
        EXPECT_TRUE(unzipped(file).count("settings.json")) << printed;
    }
}

// A member the policy gives or locks says so; the rest are the user's or the defaults.
TEST_F(Diagnostics, EachSettingNamesItsSource) {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy must be root's: run as root";
    orvane::test::MachinePolicy policy;
    policy.write(R"({"api_url": "https://it.example/api", "location": "Skladište", "device_name": "Kasa-7",
                     "locked": ["api_url"]})");
    const auto settings = orvane::settings_with_sources();
    EXPECT_EQ(settings["api_url"], (Json{{"value", "https://it.example/api"}, {"source", "policy (locked)"}}));
    EXPECT_EQ(settings["location"], (Json{{"value", "Ulaz"}, {"source", "user"}}));
    EXPECT_EQ(settings["device_name"], (Json{{"value", "Kasa-7"}, {"source", "policy"}}));
    EXPECT_EQ(settings["silent_mode"]["source"], "default");
}

} // namespace
