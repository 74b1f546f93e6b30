#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/machine_policy.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::Answer;
using test::LogCapture;
using test::SubstituteService;
using test::TempAppData;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Clock = std::chrono::steady_clock;

// Clock is the steady clock, so a change of the system time during a test cannot bend the measured
// duration.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A registered workstation that reports to `service`.
void register_with(const SubstituteService& service, const std::string& location = "Zagreb") {
    // The base address already ends in /api, so a scan arrives at /api/attendance/scan.
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}, {"location", location},
                         {"auto_start", true}, {"silent_mode", false}});
}

// The order of the members matters: they are built from top to bottom and destroyed in reverse.
// The temporary settings folder is therefore in place before Delivery is built, and Delivery goes
// away while folder, service and log still exist.
class Client : public ::testing::Test {
protected:
    // The test scan's report, into this test's outbox.
    std::optional<ordered_json> send_scan(const std::string& uid) { return orvane::send_scan(delivery, uid); }
    // Reports pile up over the calls of one test, so a test with several sends compares the count
    // before and after each.
    std::size_t queued_reports() const { return delivery.queued(); }

    TempAppData appdata;
    SubstituteService service;
    LogCapture log;
    Delivery delivery;
};

TEST_F(Client, ScanReportBodyHeadersAndPath) {
    register_with(service, "Zagreb \u2013 ulaz");
    auto result = send_scan("04:A1:B2:C3");
    ASSERT_TRUE(result);
    // No answer was pushed, so this is the one the service gives by itself. Comparing the dump
    // also fixes the order of the members.
    EXPECT_EQ(result->dump(), R"({"employee":"Ana","action":"check_in"})");
    ASSERT_EQ(service.request_count(), 1u);
    const auto request = service.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/attendance/scan");
    EXPECT_EQ(request.header("content-type"), "application/json");
    // An absent header reads as an empty string here. Expect is on the list because libcurl can
    // add it to a larger POST on its own.
    for (const char* absent : {"authorization", "cookie", "expect"}) EXPECT_EQ(request.header(absent), "") << absent;
    const std::regex body(R"(\{"device_id": "dev-1", "uid": "04:A1:B2:C3", "timestamp": )"
                          R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d", "location": "Zagreb \\u2013 ulaz"\})");
    EXPECT_TRUE(std::regex_match(request.body, body)) << request.body;
    EXPECT_EQ(log.text(), "");
}

TEST_F(Client, PathsAreAppendedVerbatim) {
    // The trailing slash is kept: /api/ followed by /attendance/scan gives /api//attendance/scan.
    // These settings have no location either, which the report must still carry, as an empty
    // string.
    save_config(Settings{{"api_url", service.base_url() + "/"}, {"device_id", "dev-1"}});
    send_scan("04:A1");
    register_device(service.base_url() + "/", "Kasa-1", "Split");
    ASSERT_EQ(service.request_count(), 2u);
    EXPECT_EQ(service.requests()[0].path, "/api//attendance/scan");
    // Cuts the body at its last comma, which leaves just the final member with its separator.
    EXPECT_EQ(service.requests()[0].body.substr(service.requests()[0].body.rfind(',')), R"(, "location": ""})");
    EXPECT_EQ(service.requests()[1].path, "/api//devices/register");
}

TEST_F(Client, TimestampIsLocalTime) {
    setenv("TZ", "ORV-1", 1);  // a POSIX zone one hour east of UTC, no zone database needed
    // Makes the C library take up the new TZ before any local time is worked out.
    tzset();
    register_with(service);
    const std::time_t before = std::time(nullptr);
    send_scan("04:A1");
    ASSERT_EQ(service.request_count(), 1u);
    const std::string timestamp = ordered_json::parse(service.requests()[0].body)["timestamp"];
    bool matched = false;
    // The report may be stamped in any second between the note taken before the call and now, so
    // each of them is tried. If the clock went from 100 to 102 meanwhile, 100, 101 and 102 all
    // count as right.
    for (std::time_t t = before; t <= std::time(nullptr) && !matched; ++t) {
        // Adding 3600 s and formatting as UTC gives the zone's local time without using the local
        // time conversion that is under test.
        std::time_t shifted = t + 3600;
        char expected[32];
        std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%S", std::gmtime(&shifted));
        matched = timestamp == expected;
    }
    EXPECT_TRUE(matched) << timestamp;
}

// The card was announced, so the log says why it goes nowhere.
TEST_F(Client, NoUsableDeviceIdMeansNoRequestAndALogLineSayingWhy) {
    struct Case { const char* settings; const char* why; };
    // The last three cases lack an api_url too, yet the reason expected is the device_id: it is
    // looked at before the address. A null counts as missing, while a number is reported with its
    // value.
    const Case cases[] = {
        {R"({"api_url": "x"})", "the settings have no device_id"},
        {R"({"device_id": ""})", "the settings' device_id is empty"},
        {R"({"device_id": null})", "the settings have no device_id"},
        {R"({"device_id": 42})", "the settings' device_id is not text (42)"},
    };
    for (const auto& c : cases) {
        LogCapture one;
        appdata.write_config(c.settings);
        EXPECT_FALSE(send_scan("04:A1:B2:C3")) << c.settings;
        // The exact text also holds the log to the last two bytes of the card's uid, never the
        // whole of it.
        EXPECT_EQ(one.text(), std::string("warning send_scan: the card …:B2:C3 is not reported: ") + c.why + "\n")
            << c.settings;
    }
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Client, SettingsWithoutUsableApiUrlAreLogged) {
    // An api_url that is a number is treated like a missing one, so both settings lead to the same
    // warning text.
    for (const char* settings : {R"({"device_id": "dev-1"})", R"({"device_id": "dev-1", "api_url": 8080})"}) {
        appdata.write_config(settings);
        EXPECT_FALSE(send_scan("04:A1")) << settings;
    }
    // The same failure twice within a minute: logged once.
    EXPECT_EQ(log.text(), "warning send_scan: the settings have no api_url\n");
}

// Each answer: the result, the warning, and whether the report is kept for a
// later delivery (only failures that may pass: no answer, 5xx, 408, 429).
TEST_F(Client, ScanAnswers) {
    struct Case {
        const char* name;
        Answer answer;
        const char* result;  // dump of the result, or nullptr for none
        const char* logged;  // start of the warning, or "" for none
        bool queued;
    };
    // Redirects and the 304 are kept for later as well, since none of them says that the service
    // took the report. A 2xx with an unusable body is not kept, even when the connection breaks
    // after the 200. For a relative Location the log shows the full address, worked out from the
    // service's own.
    const Case cases[] = {
        {"object", Answer::reply(200, R"({"employee": "Ivo", "action": "check_out", "n": 1})"),
         R"({"employee":"Ivo","action":"check_out","n":1})", "", false},
        {"empty object", Answer::reply(200, "{}"), "{}", "", false},
        {"created", Answer::reply(201, R"({"employee": "Ivo"})"), R"({"employee":"Ivo"})", "", false},
        {"unusable members", Answer::reply(200, R"({"employee": null, "action": 5, "n": 1})"), R"({"n":1})", "", false},
        {"array", Answer::reply(200, "[1]"), nullptr, "", false},
        {"not JSON", Answer::reply(200, "<html>oops</html>"), nullptr, "warning send_scan: answer is not JSON", false},
        {"server error", Answer::reply(500, R"({"employee": "Ivo"})"), nullptr, "", true},
        {"unavailable", Answer::reply(503, ""), nullptr, "", true},
        {"request time-out", Answer::reply(408, ""), nullptr, "", true},
        {"too many requests", Answer::reply(429, ""), nullptr, "", true},
        {"not found", Answer::reply(404, "{}"), nullptr, "warning send_scan: the service refused the scan of ", false},
        {"bad request", Answer::reply(400, "{}"), nullptr, "warning send_scan: the service refused the scan of ", false},
        {"no content", Answer::reply(204, ""), nullptr, "warning send_scan: answer is not JSON (HTTP 204)", false},
        {"moved permanently", Answer::redirect(301, "https://moved.example/api/attendance/scan"), nullptr,
         "warning send_scan: HTTP 301 to https://moved.example/api/attendance/scan (redirects are not followed)", true},
        {"found (a captive portal)", Answer::redirect(302, "http://portal.example/login"), nullptr,
         "warning send_scan: HTTP 302 to http://portal.example/login (redirects are not followed)", true},
        {"temporary redirect", Answer::redirect(307, "/elsewhere"), nullptr, "warning send_scan: HTTP 307 to http://127.0.0.1:", true},
        {"permanent redirect", Answer::redirect(308, "https://x.example/"), nullptr, "warning send_scan: HTTP 308 to https://x.example/", true},
        {"not modified, no Location", Answer::reply(304, ""), nullptr, "warning send_scan: HTTP 304 (redirects are not followed)", true},
        {"closed mid-answer after 200", Answer::close_mid_answer(), nullptr, "warning send_scan: ", false},
    };
    register_with(service);
    // Counting from 10 keeps the last part of the uid at two digits: 04:A1:10 for the first case,
    // 04:A1:28 for the nineteenth.
    int card = 0;
    for (const auto& c : cases) {
        // A capture for each case, so that a case expecting silence is not compared with earlier
        // warnings.
        LogCapture one;
        service.push(c.answer);
        const std::size_t queued_before = queued_reports();
        // A card of its own each: a refusal of the same card again would be held back.
        auto result = send_scan("04:A1:" + std::to_string(10 + card++));
        if (c.result) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(result->dump(), c.result) << c.name;
        } else {
            EXPECT_FALSE(result) << c.name;
        }
        // An empty expected text demands silence; otherwise the start is enough, because what
        // follows may vary, such as the port after 127.0.0.1.
        if (*c.logged) EXPECT_THAT(one.text(), StartsWith(c.logged)) << c.name;
        else EXPECT_EQ(one.text(), "") << c.name;
        // The counts are unsigned, so a drop would wrap round to a huge number and fail here too.
        EXPECT_EQ(queued_reports() - queued_before, c.queued ? 1u : 0u) << c.name;
    }
    // One request for each case: the 307 to /elsewhere leads back to this same service, so
    // following it would show as an extra request, and so would sending kept reports along with a
    // new scan.
    EXPECT_EQ(service.request_count(), std::size(cases));
}

TEST_F(Client, RefusedConnectionIsLogged) {
    register_with(service);
    service.go_down();
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_THAT(log.text(), StartsWith("warning send_scan: Couldn't connect to server"));
    // A second Outbox opened on the same folder sees the report, so it was written to disk and is
    // not merely held in memory by the fixture's Delivery.
    EXPECT_EQ(Outbox(appdata.folder()).bodies().size(), 1u);
}

TEST_F(Client, SelfSignedHttpsIsRefusedAndLogged) {
    SubstituteService https(SubstituteService::Scheme::https);
    save_config(Settings{{"api_url", https.base_url()}, {"device_id", "dev-1"}});
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_THAT(log.text(), StartsWith("warning send_scan: "));
    EXPECT_THAT(log.text(), HasSubstr("self-signed certificate"));
    // The handshake fails before any HTTP is sent, so the report never leaves the client.
    EXPECT_EQ(https.request_count(), 0u);
    EXPECT_FALSE(register_device(https.base_url(), "Kasa-1", ""));
    // The capture still holds the warning of send_scan, so this one is looked for anywhere in the
    // text.
    EXPECT_THAT(log.text(), HasSubstr("warning register_device: "));
}

// An address typed without a scheme speaks TLS (libcurl alone would guess
// http://): the loopback TLS service's self-signed certificate is what stops
// it, and a plain HTTP service on such an address never gets the report.
TEST_F(Client, AddressWithoutASchemeGoesOverHttps) {
    SubstituteService https(SubstituteService::Scheme::https);
    // Put together by hand because base_url carries a scheme, which is just what has to be missing
    // here.
    const std::string without_scheme = "127.0.0.1:" + std::to_string(https.port()) + "/api";
    save_config(Settings{{"api_url", without_scheme}, {"device_id", "dev-1"}});
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_THAT(log.text(), HasSubstr("self-signed certificate"));

    save_config(Settings{{"api_url", "127.0.0.1:" + std::to_string(service.port()) + "/api"}, {"device_id", "dev-1"}});
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_EQ(service.request_count(), 0u);
}

// 50 MiB, announced or streamed without a length: refused at the cap, never held.
TEST_F(Client, HugeAnswerIsCappedWithoutHoldingIt) {
    register_with(service);
    for (bool announced : {true, false}) {
        LogCapture one;
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        // On Linux ru_maxrss is the highest memory use so far, in KiB, and it does not fall again.
        // The difference taken below is thus what this transfer added on top of the earlier peak.
        const long peak_before_kib = usage.ru_maxrss;
        // 50u << 20 is 52,428,800 bytes, fifty times the cap of 1,048,576.
        service.push(Answer::huge(50u << 20, announced));
        const auto start = Clock::now();
        EXPECT_FALSE(send_scan("04:A1"));
        const double elapsed = seconds_since(start);
        EXPECT_LT(elapsed, 5.0);
        getrusage(RUSAGE_SELF, &usage);
        // 16 * 1024 KiB is 16 MiB: room for buffers and the capped part, but far too little for an
        // answer held whole.
        EXPECT_LT(usage.ru_maxrss - peak_before_kib, 16 * 1024) << "peak memory grew by KiB";
        std::cout << "[ measured ] 50 MiB answer (" << (announced ? "announced" : "chunked") << ") refused after "
                  << elapsed << " s, peak memory +" << usage.ru_maxrss - peak_before_kib << " KiB\n";
        // The same failure again within a minute is held back.
        EXPECT_EQ(one.text(), announced ? "warning send_scan: answer larger than 1048576 bytes\n" : "") << announced;
    }
}

// The read time-out: a service that takes the request and never answers is
// given up after 10 s without a byte.
TEST_F(Client, SilentServiceIsGivenUpAfterTheReadTimeout) {
    register_with(service);
    service.push(Answer::hang());
    const auto start = Clock::now();
    EXPECT_FALSE(send_scan("04:A1"));
    const double elapsed = seconds_since(start);
    // Half a second below the 10 s leaves room for timer slack; the upper bound leaves room for a
    // busy machine.
    EXPECT_GE(elapsed, 9.5);
    EXPECT_LE(elapsed, 13.0);
    EXPECT_THAT(log.text(), StartsWith("warning send_scan: read timed out"));
    std::cout << "[ measured ] silent service given up after " << elapsed << " s\n";
}

// A byte every second keeps the read time-out from firing; the bound on the
// whole transfer ends it.
TEST_F(Client, DrippingServiceIsEndedByTheTransferBound) {
    register_with(service);
    // One second between bytes is far below the 10 s that the read time-out waits, so each byte
    // starts that wait anew.
    service.push(Answer::slow_drip(1s));
    const auto start = Clock::now();
    EXPECT_FALSE(send_scan("04:A1"));
    const double elapsed = seconds_since(start);
    // A lower bound far beyond 10 s shows that the read time-out did not end the transfer. The log
    // text below tells the two apart as well: this one is libcurl's own wording, not "read timed
    // out".
    EXPECT_GE(elapsed, 28.0);
    EXPECT_LE(elapsed, 35.0);
    EXPECT_THAT(log.text(), StartsWith("warning send_scan: Timeout was reached"));
    std::cout << "[ measured ] 1 byte/s service ended after " << elapsed << " s\n";
}

TEST_F(Client, RegistrationStoresTheIdentityAndKeepsOtherMembers) {
    // The old id and address must be replaced, while custom and silent_mode, which registration
    // does not deal with, must survive.
    appdata.write_config(R"({"device_id": "old", "custom": [1], "api_url": "http://old/api", "silent_mode": true})");
    service.push(Answer::reply(200, R"({"device_id": "dev-9", "name": "Kasa-1"})"));
    auto result = register_device(service.base_url(), "Kasa-1", "Split \u2013 ulaz");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->dump(), R"({"device_id":"dev-9","name":"Kasa-1"})");
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/devices/register");
    EXPECT_EQ(service.requests()[0].header("content-type"), "application/json");
    // With no company_id in the settings the built-in comp-123 is sent. The dash is escaped on the
    // wire, whereas the loaded settings below hold it as the character itself.
    EXPECT_EQ(service.requests()[0].body, R"({"company_id": "comp-123", "device_type": "windows", )"
                                          R"("device_name": "Kasa-1", "location": "Split \u2013 ulaz"})");
    // Replaced members keep their place and the new location goes to the end. The name in the
    // answer is returned to the caller but not stored.
    EXPECT_EQ(load_config().dump(), R"({"device_id":"dev-9","custom":[1],"api_url":")" + service.base_url() +
                                        R"(","silent_mode":true,"location":"Split – ulaz"})");
    EXPECT_EQ(log.text(), "");
}

// The company a device registers for: the settings' own, a policy's where
// they have none or it is locked, the built-in one without any; what the
// policy gave stays out of config.json.
TEST_F(Client, RegistrationCarriesTheCompanyInEffect) {
    struct Case {
        const char* what;
        const char* user;    // config.json's company_id as JSON, nullptr for none
        const char* policy;  // nullptr: none
        const char* sent;
    };
    // The spaces around firma-7 are trimmed for the request only; the check of the file below
    // expects them still there. An empty or non-text value counts as none and gives way to the
    // built-in company.
    const Case cases[] = {
        {"none anywhere", nullptr, nullptr, "comp-123"},
        {"the settings'", R"(" firma-7 ")", nullptr, "firma-7"},
        {"empty in the settings", R"("")", nullptr, "comp-123"},
        {"not text in the settings", "7", nullptr, "comp-123"},
        {"the policy's", nullptr, R"({"company_id": "firma-it"})", "firma-it"},
        {"the user's over an unlocked policy", R"("firma-7")", R"({"company_id": "firma-it"})", "firma-7"},
        {"a locked policy's over the user's", R"("firma-7")",
         R"({"company_id": "firma-it", "locked": ["company_id"]})", "firma-it"},
    };
    for (const auto& c : cases) {
        if (c.policy && ::geteuid() != 0) continue;  // the policy's ownership checks pass only for root
        // Declared inside the loop so that a policy lasts for its own case and does not reach the
        // next one.
        std::optional<test::MachinePolicy> policy;
        if (c.policy) policy.emplace().write(c.policy);
        // A new settings folder for each case, since registration writes to config.json and a
        // company_id left there would decide the next case.
        TempAppData fresh;
        ordered_json user{{"api_url", service.base_url()}};
        if (c.user) user["company_id"] = ordered_json::parse(c.user);
        fresh.write_config(user.dump());
        // Makes the request at index 0 the one of this case.
        service.clear_requests();
        service.push(Answer::reply(200, R"({"device_id": "dev-9"})"));
        ASSERT_TRUE(register_device(service.base_url(), "Kasa-1", "Split")) << c.what;
        ASSERT_EQ(service.request_count(), 1u) << c.what;
        EXPECT_EQ(ordered_json::parse(service.requests()[0].body)["company_id"], c.sent) << c.what;
        // The user's own value as it was; the policy's never in the file.
        const auto file = ordered_json::parse(fresh.read(fresh.config()));
        // Both sides are JSON text, quotes and inner spaces included, so a trimmed or converted
        // value would show. "(none)" stands for a missing member, which is what a case with a
        // policy alone must leave behind.
        EXPECT_EQ(file.contains("company_id") ? file["company_id"].dump() : "(none)", c.user ? c.user : "(none)")
            << c.what;
    }
}

// An answer without a usable identity fails and leaves the stored one alone.
TEST_F(Client, RegistrationKeepsEveryPrintableIdUpTo128Characters) {
    // Spaces and letters beyond ASCII are fine inside an id, and 128 characters is the longest one
    // accepted; the next test has 129 refused.
    for (const std::string& id : {std::string("Kasa Čakovec 1"), std::string(128, 'a'), std::string("x")}) {
        service.push(Answer::reply(200, R"({"device_id": ")" + id + R"("})"));
        ASSERT_TRUE(register_device(service.base_url(), "Kasa-1", "Split")) << id;
        EXPECT_EQ(load_config().value("device_id", ""), id);
    }
}

TEST_F(Client, RegistrationFailuresLeaveTheFileUntouched) {
    struct Case { const char* name; Answer answer; const char* logged; };
    const Case cases[] = {
        {"empty object", Answer::reply(200, "{}"), "warning register_device: answer has no usable device_id"},
        {"null id", Answer::reply(200, R"({"device_id": null})"), "warning register_device: answer has no usable device_id"},
        {"number id", Answer::reply(200, R"({"device_id": 7})"), "warning register_device: answer has no usable device_id"},
        {"empty id", Answer::reply(200, R"({"device_id": ""})"), "warning register_device: answer has no usable device_id"},
        {"array", Answer::reply(200, "[1]"), "warning register_device: answer is not a JSON object"},
        {"not JSON", Answer::reply(200, "dev-9"), "warning register_device: answer is not JSON"},
        {"error status", Answer::reply(500, R"({"device_id": "dev-9"})"), ""},
        {"conflict", Answer::reply(409, R"({"device_id": "dev-9"})"), ""},
        {"closed mid-answer", Answer::close_mid_answer(), "warning register_device: "},
        // Ids that would forge text in the status window or make every report undeliverable.
        {"bidi override in the id", Answer::reply(200, R"({"device_id": "dev-\u202e1"})"), "warning register_device: answer has no usable device_id"},
        {"control character in the id", Answer::reply(200, R"({"device_id": "dev-\u00071"})"), "warning register_device: answer has no usable device_id"},
        {"line separator in the id", Answer::reply(200, R"({"device_id": "dev-1\u2028Tip: pcsc"})"), "warning register_device: answer has no usable device_id"},
        {"70,000-character id", Answer::reply(200, R"({"device_id": ")" + std::string(70000, 'a') + R"("})"), "warning register_device: answer has no usable device_id"},
        {"129-character id", Answer::reply(200, R"({"device_id": ")" + std::string(129, 'a') + R"("})"), "warning register_device: answer has no usable device_id"},
        {"space before the id", Answer::reply(200, R"({"device_id": " dev-1"})"), "warning register_device: answer has no usable device_id"},
        {"space after the id", Answer::reply(200, R"({"device_id": "dev-1\u00a0"})"), "warning register_device: answer has no usable device_id"},
    };
    const std::string stored = R"({"api_url": "http://kept/api", "device_id": "dev-1", "location": "Zagreb"})";
    appdata.write_config(stored);
    for (const auto& c : cases) {
        LogCapture one;
        service.push(c.answer);
        EXPECT_FALSE(register_device(service.base_url(), "Kasa-1", "Split")) << c.name;
        // Compares the raw bytes and not the parsed settings, so that a rewrite with the same
        // values in another layout would be noticed too.
        EXPECT_EQ(appdata.read(appdata.config()), stored) << c.name;
        if (*c.logged) EXPECT_THAT(one.text(), StartsWith(c.logged)) << c.name;
        else EXPECT_EQ(one.text(), "") << c.name;
    }
    // The last case is no answer at all, which must leave the file alone just as a bad answer
    // does.
    service.go_down();
    EXPECT_FALSE(register_device(service.base_url(), "Kasa-1", "Split"));
    EXPECT_EQ(appdata.read(appdata.config()), stored);
    EXPECT_THAT(log.text(), HasSubstr("warning register_device: Couldn't connect to server"));
}

TEST_F(Client, RegistrationThatCannotWriteTheFileIsLogged) {
    // A file cannot be renamed over a folder, so the new settings cannot take their place.
    fs::create_directories(appdata.config());  // a folder where config.json belongs
    // The answer itself is good, which leaves the write as the only reason to fail.
    service.push(Answer::reply(200, R"({"device_id": "dev-9"})"));
    EXPECT_FALSE(register_device(service.base_url(), "Kasa-1", ""));
    EXPECT_THAT(log.text(), StartsWith("warning register_device: "));
    EXPECT_THAT(log.text(), HasSubstr("cannot replace"));
}

TEST_F(Client, FolderFailureReachesTheCallerOfSendScan) {
    // Leaves a plain file at the folder's path, so that the folder can be neither created nor
    // opened.
    std::ofstream(appdata.folder()) << "a file where the folder belongs";
    // Unlike a failure of the network, which gives an empty result and a warning, this one is
    // thrown to the caller and not logged on the way. Registration differs: it turns its failed
    // write into a warning and an empty result.
    EXPECT_THROW(send_scan("04:A1"), fs::filesystem_error);
    EXPECT_EQ(log.text(), "");
}

} // namespace
} // namespace orvane
