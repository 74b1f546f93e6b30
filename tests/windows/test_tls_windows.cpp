// The service client on Windows, under wine, against the HTTPS servers of
// tls_peer.py on loopback: trust comes from the Windows store (the test CA is
// in the prefix's Root store), and the client's limits hold as on Linux.
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"
#include "setup/settings/settings.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace orvane {
namespace {

using testing::HasSubstr;

const std::string kReport = R"({"uid": "04A1B2C3"})";

// The peer's ports by server name, from ORVANE_TLS_PEER ("name=port,...").
int port_of(const std::string& server) {
    // The map is built on the first call and kept, so later changes to the variable go unseen.
    // With "trusted=4443,plain=8080" it holds two ports; a repeated name keeps its last port.
    static const std::map<std::string, int> ports = [] {
        std::map<std::string, int> found;
        const char* peer = std::getenv("ORVANE_TLS_PEER");
        // An unset variable is read as an empty list, which leaves the map empty and makes the
        // lookup below throw for whatever name is asked.
        std::stringstream list(peer ? peer : "");
        for (std::string item; std::getline(list, item, ',');) {
            const auto equals = item.find('=');
            if (equals != std::string::npos) found[item.substr(0, equals)] = std::stoi(item.substr(equals + 1));
        }
        return found;
    }();
    const auto it = ports.find(server);
    if (it == ports.end()) throw std::runtime_error("no server '" + server + "': run under tls_peer.py");
    return it->second;
}

std::string url(const std::string& server, const std::string& path = "/ok") {
    // Only "plain" is reached without TLS. The host is localhost for every server, which is the
    // name the certificate checks and their error texts refer to.
    const char* scheme = server == "plain" ? "http" : "https";
    return std::string(scheme) + "://localhost:" + std::to_string(port_of(server)) + path;
}

// What one server has received so far, as its list of {path, body}.
nlohmann::json received_by(const std::string& server) {
    // The log is asked for over plain HTTP, so it can also be read for servers whose certificate
    // the client refuses.
    const HttpAnswer answer = post_json(url("plain", "/received"), "{}");
    EXPECT_TRUE(answer.answered()) << answer.error;
    // With exceptions off, a body that is not JSON parses to a discarded value, which is no object
    // and so ends as an empty list. The check above keeps a failed query from passing silently as
    // "nothing received".
    const auto all = nlohmann::json::parse(answer.body, nullptr, false);
    return all.is_object() && all.contains(server) ? all[server] : nlohmann::json::array();
}

TEST(WindowsTls, ChainsToTheStoresRootAreDelivered) {
    for (const char* server : {"trusted", "intermediate"}) {
        SCOPED_TRACE(server);
        const HttpAnswer answer = post_json(url(server), kReport);
        EXPECT_TRUE(answer.answered()) << answer.error;
        EXPECT_EQ(answer.status, 200);
        EXPECT_THAT(answer.body, HasSubstr("Ana"));
    }
}

TEST(WindowsTls, ScanReportArrivesOverHttps) {
    // Declared before the delivery so that it is destroyed after it.
    test::TempAppData appdata;
    save_config(Settings{{"api_url", url("trusted", "/api")}, {"device_id", "dev-1"}});
    Delivery delivery;
    const auto result = send_scan(delivery, "04:A1:B2:C3");
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value("employee", ""), "Ana");
    const auto requests = received_by("trusted");
    ASSERT_FALSE(requests.empty());
    // The configured base ends in /api, and sending the scan adds /attendance/scan to it. The last
    // entry is taken because the log also holds requests from earlier tests.
    EXPECT_EQ(requests.back()["path"], "/api/attendance/scan");
    EXPECT_THAT(requests.back()["body"].get<std::string>(), HasSubstr("04:A1:B2:C3"));
}

// Refused after the handshake and before the request: the report never reaches the server.
TEST(WindowsTls, UntrustedServersAreRefusedBeforeTheReportLeaves) {
    const struct {
        const char* server;
        const char* reason;
    } cases[] = {
        {"self_signed", "does not end at a root certificate trusted on this computer"},
        {"unknown_ca", "does not end at a root certificate trusted on this computer"},
        {"wrong_host", "it is not for host localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        const HttpAnswer answer = post_json(url(c.server), kReport);
        EXPECT_FALSE(answer.answered());
        EXPECT_THAT(answer.error, HasSubstr("TLS certificate of localhost refused: "));
        EXPECT_THAT(answer.error, HasSubstr(c.reason));
        // Status 0 means that no HTTP response was read, unlike an error status sent by a server.
        EXPECT_EQ(answer.status, 0);
        EXPECT_TRUE(received_by(c.server).empty());
    }
}

TEST(WindowsTls, OnlyHttpAndHttpsAreSpoken) {
    // The plain server answers first, so the ftp failure below, on the same port, comes from the
    // scheme and not from a dead server.
    EXPECT_TRUE(post_json(url("plain"), kReport).answered());
    for (const std::string& other : {"ftp://localhost:" + std::to_string(port_of("plain")) + "/x",
                                     std::string("file:///C:/windows/win.ini")}) {
        SCOPED_TRACE(other);
        const HttpAnswer answer = post_json(other, kReport);
        EXPECT_FALSE(answer.answered());
        EXPECT_EQ(answer.status, 0);
    }
}

TEST(WindowsTls, RedirectIsNotFollowed) {
    // Other tests post to this server too, so only the growth of its log counts: exactly one more
    // entry, where a redirect followed back to this server would add a second.
    const std::size_t before = received_by("trusted").size();
    const HttpAnswer answer = post_json(url("trusted", "/redirect"), kReport);
    EXPECT_TRUE(answer.answered()) << answer.error;
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.body, R"({"moved": true})");
    const auto requests = received_by("trusted");
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back()["path"], "/redirect");
}

TEST(WindowsTls, AnswerBodiesAreCappedAtOneMebibyte) {
    const struct {
        const char* query;
        bool delivered;
    } cases[] = {
        {"bytes=1048576", true},
        {"bytes=1048577", false},
        {"bytes=1048576&chunked=1", true},
        {"bytes=2097152&chunked=1", false},
    };
    // The limit is inclusive: 1048576 bytes (1024 * 1024) pass and one more fails. A chunked
    // answer announces no total length, so there the client has to count what arrives.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const HttpAnswer answer = post_json(url("trusted", std::string("/body?") + c.query), kReport);
        EXPECT_EQ(answer.answered(), c.delivered) << answer.error;
        if (c.delivered) EXPECT_EQ(answer.body.size(), 1u << 20);
        else EXPECT_EQ(answer.error, "answer larger than 1048576 bytes");
    }
}

TEST(WindowsTls, SilentAndEndlessServersTimeOut) {
    HttpLimits silent;
    silent.read_timeout = std::chrono::milliseconds(300);
    const HttpAnswer hung = post_json(url("trusted", "/hang"), kReport, silent);
    // The 300 in the message is the limit set above, so both must change together.
    EXPECT_EQ(hung.error, "read timed out: nothing received for 300 ms");

    HttpLimits bounded;
    bounded.transfer_limit = std::chrono::milliseconds(1000);
    const HttpAnswer dripping = post_json(url("trusted", "/drip"), kReport, bounded);
    EXPECT_FALSE(dripping.answered());
    EXPECT_THAT(dripping.error, HasSubstr("Timeout was reached"));
    // The status line had arrived before the transfer limit of 1000 ms ended the call. A status of
    // 200 therefore does not prove a complete answer; answered() has to be asked.
    EXPECT_EQ(dripping.status, 200);
}

} // namespace
} // namespace orvane
