// The sender against an HTTPS service that speaks HTTP/2 (its certificate
// trusted in this test's own mount namespace only): a backlog of several
// cards drains over one connection, with streams in flight together, and
// each card's reports arrive in their order, one at a time; cards read
// afterwards go over the same connection. Each new connection's protocol is
// logged once.

#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/delivery/sender.h"
#include "setup/http/http_post.h"
#include "setup/http/negotiated_protocol.h"
#include "setup/http/proxy.h"
#include "setup/settings/settings.h"
#include "tests/support/h2_order.h"
#include "tests/support/h2_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_namespace.h"
#include "tests/support/scan_reports.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

constexpr int kCards = 3;  // fewer than the requests in flight at once
constexpr int kTurns = 12;

std::string drain_backlog() {
    test::TempAppData appdata;
    test::H2Service::Options options;
    options.delay_ms = 20;  // so that requests overlap
    test::H2Service service(options);
    test::trust_here(service.certificate_pem());
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
    const auto delivery = std::make_shared<Delivery>();
    for (int turn = 0; turn < kTurns; ++turn)
        for (int card = 0; card < kCards; ++card) delivery->outbox()->append(test::scan_report(card, std::to_string(turn)));
    const std::size_t all = kCards * kTurns;
    std::ostringstream failure;
    test::H2Traffic traffic;
    std::size_t live_delivered = 0;
    {
        Sender sender([](const LiveReport&, const LiveResult&) {}, delivery);
        traffic = service.traffic_after(all, 20s);
        // Cards read after the drain, each posted on its own: over the same connection still.
        for (int card = 0; card < 3; ++card) {
            auto report = new_live_report("04:AA:" + std::to_string(card));
            delivery->write_ahead(*report);
            live_delivered += sender.hand_over(std::move(*report))->wait(10s) == LiveOutcome::delivered;
        }
    }
    const auto after = service.traffic();
    traffic.connections.insert(traffic.connections.end(), after.connections.begin(), after.connections.end());
    traffic.tcp_connections += after.tcp_connections;
    if (live_delivered != 3) failure << live_delivered << " of 3 cards read afterwards delivered; ";
    if (traffic.requests.size() != all) failure << traffic.requests.size() << " of " << all << " reports reached the service; ";
    if (const std::string order = test::out_of_order(traffic.requests); !order.empty()) failure << order << "; ";
    std::set<std::string> protocols(traffic.connections.begin(), traffic.connections.end());
    if (traffic.tcp_connections != 1 || protocols != std::set<std::string>{"h2"}) {
        failure << traffic.tcp_connections << " connections (";
        for (const auto& p : protocols) failure << p << " ";
        failure << "); ";
    }
    if (test::most_at_once(traffic.requests) < 2) failure << "one request at a time; ";
    if (!delivery->outbox()->bodies().empty()) failure << "reports left queued; ";
    return failure.str();
}

TEST(Http2, ABacklogDrainsOverOneConnectionEachCardInItsOrder) {
    if (auto why = test::private_namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(test::run_in_private_namespaces(CLONE_NEWNS, drain_backlog), "");
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Eight reports, four in flight, on a service with or without h2: one log
// line per connection the service saw, naming the protocol it chose.
std::string log_protocols(bool h2) {
    test::H2Service::Options options;
    options.delay_ms = 20;  // so that HTTP/1.1 needs more than one connection
    options.h2 = h2;
    test::H2Service service(options);
    test::trust_here(service.certificate_pem());
    const std::string url = service.base_url() + "/attendance/scan";
    test::LogCapture log(spdlog::level::info);
    HttpSession session;
    int next = 0;
    std::size_t answered = 0;
    session.post_many(
        4, [&]() -> std::optional<HttpSession::HttpRequest> {
            if (next == 8) return std::nullopt;
            return HttpSession::HttpRequest{next, url, test::scan_report(next++, "0")};
        },
        [&](std::int64_t, HttpAnswer answer) { answered += answer.status == 200; });
    const auto traffic = service.traffic();
    const std::string protocol = h2 ? "HTTP/2" : "HTTP/1.1";
    const std::string line = "info http: connected to " + url_origin(url) + " over " + protocol;
    std::ostringstream failure;
    if (answered != 8) failure << answered << " of 8 answered; ";
    if (count_of(log.text(), line) != traffic.connections.size() || count_of(log.text(), "connected to") != traffic.connections.size())
        failure << traffic.connections.size() << " connections, logged:\n" << log.text();
    if (h2 != (traffic.connections.size() == 1)) failure << traffic.connections.size() << " connections; ";
    if (negotiated_protocol(url) != protocol) failure << "kept: " << negotiated_protocol(url) << "; ";
    return failure.str();
}

TEST(Http2, EachNewConnectionLogsTheProtocolItSettledOn) {
    if (auto why = test::private_namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool h2 : {true, false}) {
        SCOPED_TRACE(h2 ? "h2 offered" : "http/1.1 only");
        EXPECT_EQ(test::run_in_private_namespaces(CLONE_NEWNS, [&] { return log_protocols(h2); }), "");
    }
}

} // namespace
} // namespace orvane
