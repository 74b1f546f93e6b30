// The sender of the Windows build, under wine, against the HTTP/2 substitute
// services of h2_peer.py (https://localhost, trusted through the prefix's Root
// store): Schannel offers h2 by ALPN, a backlog drains over one connection with
// streams in flight together and each card's reports in their order; a service
// without h2 gets the same reports over HTTP/1.1. Each connection's protocol is
// logged once.
#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/delivery/sender.h"
#include "setup/http/http_post.h"
#include "setup/http/negotiated_protocol.h"
#include "setup/http/proxy.h"
#include "setup/settings/settings.h"
#include "tests/support/h2_order.h"
#include "tests/support/log_capture.h"
#include "tests/support/scan_reports.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr int kCards = 3;
constexpr int kTurns = 8;

// The peer's ports by name, from ORVANE_H2_PEER ("name=port,...").
int port_of(const std::string& name) {
    std::stringstream list(std::getenv("ORVANE_H2_PEER") ? std::getenv("ORVANE_H2_PEER") : "");
    for (std::string item; std::getline(list, item, ',');)
        if (item.rfind(name + "=", 0) == 0) return std::stoi(item.substr(name.size() + 1));
    throw std::runtime_error("no '" + name + "': run under h2_peer.py");
}

struct Request {
    std::string uid;
    std::string location;
    std::int64_t start_ns = 0;
    std::int64_t end_ns = 0;
};

struct Traffic {
    std::size_t tcp_connections = 0;
    std::vector<std::string> connections;  // the protocol each one chose by ALPN
    std::vector<Request> requests;

    void add(const Traffic& more) {
        tcp_connections += more.tcp_connections;
        connections.insert(connections.end(), more.connections.begin(), more.connections.end());
        requests.insert(requests.end(), more.requests.begin(), more.requests.end());
    }
};

// What `service` told since the last time asked.
Traffic told_by(const std::string& service) {
    const HttpAnswer answer =
        post_json("http://127.0.0.1:" + std::to_string(port_of("plain")) + "/traffic/" + service, "{}");
    if (!answer.answered() || answer.status != 200) throw std::runtime_error("no traffic: " + answer.error);
    const auto json = nlohmann::json::parse(answer.body);
    Traffic traffic;
    traffic.tcp_connections = json["tcp_connections"].get<std::size_t>();
    traffic.connections = json["connections"].get<std::vector<std::string>>();
    for (const auto& r : json["requests"])
        traffic.requests.push_back({r["uid"], r["location"], r["start_ns"].get<std::int64_t>(), r["end_ns"].get<std::int64_t>()});
    return traffic;
}

struct Drained {
    std::string url;     // the scan reports'
    Traffic traffic;     // from the first report to the last card read afterwards
    std::size_t live_delivered = 0;
    bool backlog_left = true;
    std::string log;     // the orvane logger at info level
};

// A backlog of kCards x kTurns reports in the outbox, drained by the sender;
// then three cards read afterwards, each handed over on its own.
Drained drain(const std::string& service) {
    test::TempAppData appdata;
    told_by(service);  // what earlier cases left
    const std::string api_url = "https://localhost:" + std::to_string(port_of(service)) + "/api";
    save_config(Settings{{"api_url", api_url}, {"device_id", "dev-1"}});
    const auto delivery = std::make_shared<Delivery>();
    for (int turn = 0; turn < kTurns; ++turn)
        for (int card = 0; card < kCards; ++card) delivery->outbox()->append(test::scan_report(card, std::to_string(turn)));
    Drained drained;
    drained.url = api_url + "/attendance/scan";
    test::LogCapture log(spdlog::level::info);
    {
        Sender sender([](const LiveReport&, const LiveResult&) {}, delivery);
        const auto until = std::chrono::steady_clock::now() + 60s;  // a bound, not a measure
        while (drained.traffic.requests.size() < kCards * kTurns && std::chrono::steady_clock::now() < until) {
            drained.traffic.add(told_by(service));
            std::this_thread::sleep_for(100ms);
        }
        for (int card = 0; card < 3; ++card) {
            auto report = new_live_report("04:AA:" + std::to_string(card));
            delivery->write_ahead(*report);
            drained.live_delivered += sender.hand_over(std::move(*report))->wait(30s) == LiveOutcome::delivered;
        }
    }
    drained.traffic.add(told_by(service));
    drained.backlog_left = !delivery->outbox()->bodies().empty();
    drained.log = log.text();
    return drained;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The reports that were the backlog (the cards read afterwards have no turn).
std::vector<Request> backlog_of(const Traffic& traffic) {
    std::vector<Request> backlog;
    for (const auto& r : traffic.requests)
        if (r.uid.rfind("04:AA:", 0) != 0) backlog.push_back(r);
    return backlog;
}

TEST(Http2OnWindows, ABacklogDrainsOverOneH2ConnectionEachCardInItsOrder) {
    const Drained drained = drain("h2");
    const auto& traffic = drained.traffic;
    EXPECT_EQ(traffic.tcp_connections, 1u);
    EXPECT_EQ(std::set<std::string>(traffic.connections.begin(), traffic.connections.end()), std::set<std::string>{"h2"});
    EXPECT_EQ(backlog_of(traffic).size(), std::size_t{kCards * kTurns});
    EXPECT_EQ(test::out_of_order(backlog_of(traffic)), "");
    EXPECT_GE(test::most_at_once(traffic.requests), 2u) << "one stream at a time";
    EXPECT_EQ(drained.live_delivered, 3u);
    EXPECT_FALSE(drained.backlog_left);
    const std::string line = "info http: connected to " + url_origin(drained.url) + " over HTTP/2";
    EXPECT_EQ(count_of(drained.log, line), 1u) << drained.log;
    EXPECT_EQ(negotiated_protocol(drained.url), "HTTP/2");
}

TEST(Http2OnWindows, AServiceWithoutH2GetsTheBacklogOverHttp11) {
    const Drained drained = drain("http1");
    const auto& traffic = drained.traffic;
    ASSERT_FALSE(traffic.connections.empty());
    EXPECT_EQ(std::set<std::string>(traffic.connections.begin(), traffic.connections.end()),
              std::set<std::string>{"http/1.1"});
    EXPECT_EQ(backlog_of(traffic).size(), std::size_t{kCards * kTurns});
    EXPECT_EQ(test::out_of_order(backlog_of(traffic)), "");
    EXPECT_EQ(drained.live_delivered, 3u);
    const std::string line = "info http: connected to " + url_origin(drained.url) + " over HTTP/1.1";
    EXPECT_EQ(count_of(drained.log, line), traffic.connections.size()) << drained.log;
    EXPECT_EQ(negotiated_protocol(drained.url), "HTTP/1.1");
}

} // namespace
} // namespace orvane
