// A till named by the machine's policy registers itself at start, and tries
// again later while the service is down.
#include "setup/settings/settings.h"
#include "setup/tray/orvane_app.h"
#include "setup/tray/self_registration.h"

#include "tests/support/machine_policy.h"
#include "tests/support/substitute_service.h"
#include "tray_fixture.h"
#include "tray_support.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orvane::OrvaneApp;
using orvane::test::Answer;
using orvane::test::MachinePolicy;
using orvane::test::TempAppData;
using orvane::test::SubstituteService;

const std::string card = "04:A1:B2:C3";

class SelfRegistration : public orvane::test::TrayFixture {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the policy must be root's: run as root";
        TrayFixture::SetUp();
        policy.emplace();  // under a folder of root's: made only once the test runs as root
        service.set_answer_for("/api/devices/register", Answer::reply(200, R"({"device_id": "dev-42"})"));
    }

    void write_policy(const std::string& device_name) {
        policy->write(R"({"api_url": ")" + service.base_url() + R"(", "location": "Skladište", "device_name": ")" +
                      device_name + R"(", "company_id": "firma-7"})");
    }

    std::vector<orvane::test::RecordedRequest> requests_to(const std::string& path) const {
        std::vector<orvane::test::RecordedRequest> found;
        for (auto& request : service.requests())
            if (request.path == path) found.push_back(request);
        return found;
    }

    SubstituteService service;
    std::optional<MachinePolicy> policy;
};

TEST_F(SelfRegistration, RegistersAtStartKeepsThePolicyOutOfTheFileAndThenReadsCards) {
    struct Case { std::string device_name, sent; };
    const Case cases[] = {{"Kasa-7", "Kasa-7"}, {"*", QSysInfo::machineHostName().toStdString()}};
    for (const auto& c : cases) {
        TempAppData fresh;
        service.clear_requests();
        write_policy(c.device_name);
        reader->put(card);
        OrvaneApp app(orvane::test::scripted_backends(reader));
        ASSERT_TRUE(QTest::qWaitFor([&] { return orvane::usable_device_id(app.config()).has_value(); }, 8000))
            << c.device_name;
        EXPECT_EQ(app.config()["device_id"], "dev-42");
        const auto registrations = requests_to("/api/devices/register");
        ASSERT_EQ(registrations.size(), 1u);
        const auto body = nlohmann::json::parse(registrations[0].body);
        EXPECT_EQ(body["device_name"], c.sent);
        EXPECT_EQ(body["location"], "Skladište");
        EXPECT_EQ(body["company_id"], "firma-7");
        // The identity is the user's; the address and location stay IT's.
        const auto file = nlohmann::json::parse(fresh.read(fresh.config()));
        EXPECT_EQ(file["device_id"], "dev-42");
        EXPECT_FALSE(file.contains("api_url")) << file.dump();
        EXPECT_FALSE(file.contains("location")) << file.dump();
        // Registered, the till reads cards and reports them where the policy says.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !requests_to("/api/attendance/scan").empty(); }, 8000));
        EXPECT_FALSE(app.toolTip().contains("Registracija")) << app.toolTip().toStdString();
    }
}

// The till registers where its reports go, with the location they carry:
// the user's own address and location over an unlocked policy's, a locked
// policy's over the user's. It registered at the policy's address and wrote
// the policy's values over the user's own in config.json.
TEST_F(SelfRegistration, RegistersWithTheSettingsInEffectAndWritesOnlyTheIdentity) {
    SubstituteService own;
    own.set_answer_for("/api/devices/register", Answer::reply(200, R"({"device_id": "dev-42"})"));
    struct Case {
        const char* what;
        const char* locked;
        const SubstituteService* registered_at;
        const char* location;
    };
    const Case cases[] = {
        {"unlocked policy", "[]", &own, "Ulaz"},
        {"locked policy", R"(["api_url", "location"])", &service, "Skladište"},
    };
    for (const auto& c : cases) {
        TempAppData fresh;
        service.clear_requests();
        own.clear_requests();
        policy->write(R"({"api_url": ")" + service.base_url() +
                      R"(", "location": "Skladište", "device_name": "Kasa-7", "locked": )" + c.locked + "}");
        const std::string user = R"({"api_url": ")" + own.base_url() + R"(", "location": "Ulaz"})";
        fresh.write_config(user);
        OrvaneApp app(orvane::test::no_reader());
        ASSERT_TRUE(QTest::qWaitFor([&] { return orvane::usable_device_id(app.config()).has_value(); }, 8000))
            << c.what;
        const auto registrations = c.registered_at->requests();
        ASSERT_EQ(registrations.size(), 1u) << c.what;
        EXPECT_EQ(registrations[0].path, "/api/devices/register") << c.what;
        EXPECT_EQ(nlohmann::json::parse(registrations[0].body)["location"], c.location) << c.what;
        EXPECT_EQ(service.request_count() + own.request_count(), 1u) << c.what;
        // The user's own values as they were, and the identity.
        auto expected = nlohmann::json::parse(user);
        expected["device_id"] = "dev-42";
        EXPECT_EQ(nlohmann::json::parse(fresh.read(fresh.config())), expected) << c.what;
    }
}

TEST_F(SelfRegistration, AServiceDownAtFirstIsTriedAgainAndMeanwhileNoCardIsRead) {
    orvane::set_first_registration_pause_for_tests(400ms);
    write_policy("Kasa-7");
    service.go_down();
    reader->put(card);
    OrvaneApp app(orvane::test::scripted_backends(reader));
    const QRegularExpression pending("\nRegistracija na čekanju — sljedeći pokušaj u \\d\\d:\\d\\d$");
    ASSERT_TRUE(QTest::qWaitFor([&] { return pending.match(app.toolTip()).hasMatch(); }, 8000))
        << app.toolTip().toStdString();
    QString status;
    orvane::test::ModalScript script({[&](QWidget* box) {
        status = orvane::test::box_text(box);
        orvane::test::click_button(box, "U redu");
    }});
    app.show_status();
    EXPECT_TRUE(pending.match(status).hasMatch()) << status.toStdString();
    EXPECT_EQ(reader->reads.load(), 0);

    // Down for two more tries (0.4 s, then 0.8 s), then up.
    QTest::qWait(1500);
    service.come_up();
    ASSERT_TRUE(QTest::qWaitFor([&] { return orvane::usable_device_id(app.config()).has_value(); }, 8000));
    EXPECT_EQ(requests_to("/api/devices/register").size(), 1u);
    EXPECT_TRUE(QTest::qWaitFor([&] { return reader->reads.load() > 0; }, 5000));
}

TEST_F(SelfRegistration, NoneWithADeviceIdOrWithoutADeviceName) {
    struct Case { const char* what; const char* policy; const char* user; };
    const std::string address = service.base_url();
    const std::string named = R"({"api_url": ")" + address + R"(", "device_name": "Kasa-7"})";
    const std::string unnamed = R"({"api_url": ")" + address + R"(", "location": "Skladište"})";
    const Case cases[] = {
        {"already registered", named.c_str(), R"({"device_id": "dev-1"})"},
        {"no device name", unnamed.c_str(), nullptr},
    };
    for (const auto& c : cases) {
        TempAppData fresh;
        policy->write(c.policy);
        if (c.user) fresh.write_config(c.user);
        OrvaneApp app(orvane::test::no_reader());
        QTest::qWait(1000);
        EXPECT_TRUE(requests_to("/api/devices/register").empty()) << c.what;
        EXPECT_FALSE(app.toolTip().contains("Registracija")) << c.what;
    }
}

TEST(RegistrationPause, DoublesFromThirtySecondsToAnHour) {
    using std::chrono::milliseconds;
    const std::pair<int, milliseconds> cases[] = {
        {1, 30s}, {2, 60s}, {3, 120s}, {7, 1920s}, {8, 1h}, {9, 1h}, {100000, 1h}};
    for (const auto& [failures, pause] : cases) EXPECT_EQ(orvane::registration_pause(failures), pause) << failures;
}

} // namespace
