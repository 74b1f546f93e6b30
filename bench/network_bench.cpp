// The sender over a link with a real round trip (network.sh makes it): the
// real Sender, outbox and HTTP session against the HTTP/2 substitute service
// in the other network namespace (--h1: the same service offering HTTP/1.1 only). 1,000 queued reports drained (time,
// connections, CPU), live cards laid meanwhile and the first card after the
// start (each from the moment it was read to its request at the service),
// and curl over one kept-alive connection and with HTTP/2 streams (over HTTP/1.1:
// as many connections as the sender's) as peers.
// Runs in a private mount namespace where the service's certificate is trusted.

#include "bench/bench_common.h"
#include "setup/delivery/delivery.h"
#include "setup/delivery/outbox.h"
#include "setup/delivery/sender.h"
#include "setup/settings/settings.h"
#include "tests/support/h2_service.h"
#include "tests/support/private_namespace.h"
#include "tests/support/scan_reports.h"
#include "tests/support/temp_appdata.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
using namespace std::chrono_literals;

namespace {

struct Args {
    std::string service_netns;
    std::string host = "10.77.0.2";
    int count = 1000;
    int peer_count = 0;  // reports each curl peer sends; 0: as many as queued, at most 1,000
    double rtt_ms = 80;
    bool h1 = false;  // the service offers http/1.1 only
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One TCP connect to the service: the link's round trip as the client sees it.
double connect_ms(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto start = bench::Clock::now();
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const double ms = bench::ms_since(start);
    ::close(fd);
    return up ? ms : -1;
}

std::uint16_t port_of(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// When the request carrying `uid` reached the service; 0 when none did.
std::int64_t arrival_of(const test::H2Traffic& traffic, const std::string& uid) {
    for (const auto& r : traffic.requests)
        if (r.uid == uid) return r.start_ns;
    return 0;
}

LiveReport read_card(Delivery& delivery, const std::string& uid) {
    auto report = new_live_report(uid);
    if (!report) throw std::runtime_error("no live report: is the device registered?");
    delivery.write_ahead(*report);
    return std::move(*report);
}

void append(test::H2Traffic& into, const test::H2Traffic& more) {
    into.tcp_connections += more.tcp_connections;
    into.connections.insert(into.connections.end(), more.connections.begin(), more.connections.end());
    into.requests.insert(into.requests.end(), more.requests.begin(), more.requests.end());
}

// The first card after the start: registered, no connection open yet.
double first_card_ms(test::H2Service& service, const std::shared_ptr<Delivery>& delivery) {
    Sender sender([](const LiveReport&, const LiveResult&) {}, delivery);
    const std::int64_t read_at = now_ns();
    const auto ticket = sender.hand_over(read_card(*delivery, "04:F1:00:01"));
    if (ticket->wait(10s) != LiveOutcome::delivered) throw std::runtime_error("the first card was not delivered");
    return static_cast<double>(arrival_of(service.traffic(), "04:F1:00:01") - read_at) / 1e6;
}

struct Drain {
    double seconds = 0;
    std::size_t connections = 0;
    double cpu_ms_per_report = 0;
    std::vector<double> live_ms;  // each live card, read → at the service
};

Drain drain(test::H2Service& service, const std::shared_ptr<Delivery>& delivery, int count) {
    constexpr int kCards = 125;  // a day of a till's cards, several reports each
    for (int n = 0; n < count; ++n) delivery->outbox()->append(test::scan_report(n % kCards, "Zagreb"));
    service.traffic();  // what came before is not counted
    Drain result;
    test::H2Traffic traffic;
    std::map<std::string, std::int64_t> live_read_at;
    std::vector<std::shared_ptr<const Ticket>> tickets;
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    const std::int64_t start = now_ns();
    {
        Sender sender([](const LiveReport&, const LiveResult&) {}, delivery);
        const auto limit = std::max<std::chrono::milliseconds>(120s, count * 120ms);
        const auto until = bench::Clock::now() + limit;
        // A live card at each fifth of the drain.
        while (delivery->queued() > 0 || traffic.requests.size() < static_cast<std::size_t>(count) + live_read_at.size()) {
            if (bench::Clock::now() > until)
                throw std::runtime_error("the backlog did not drain in " + std::to_string(limit.count() / 1000) + " s");
            std::this_thread::sleep_for(20ms);
            append(traffic, service.traffic());
            const std::size_t due = traffic.requests.size() * 5 / static_cast<std::size_t>(count);
            if (live_read_at.size() < std::min<std::size_t>(due, 4)) {
                const std::string uid = "04:LI:00:0" + std::to_string(live_read_at.size());
                live_read_at[uid] = now_ns();
                tickets.push_back(sender.hand_over(read_card(*delivery, uid)));
            }
        }
        result.seconds = static_cast<double>(now_ns() - start) / 1e9;
        result.cpu_ms_per_report = (cpu_seconds(RUSAGE_SELF) - cpu_before) * 1000 / count;
        for (const auto& ticket : tickets)
            if (ticket->wait(10s) != LiveOutcome::delivered) throw std::runtime_error("a live card was not delivered");
    }
    append(traffic, service.traffic());
    result.connections = traffic.tcp_connections;
    for (const auto& [uid, read_at] : live_read_at)
        result.live_ms.push_back(static_cast<double>(arrival_of(traffic, uid) - read_at) / 1e6);
    return result;
}

struct Peer {
    double seconds = 0;
    std::size_t connections = 0;
    double cpu_ms_per_report = 0;
};

// curl posting `count` reports to the service with `options`. The service's
// lines are read while curl runs: unread, its output pipe fills (about 1,100
// requests) and the service stops answering.
Peer curl_peer(test::H2Service& service, const std::string& options, int count, const std::string& folder) {
    const std::string certificate = folder + "/service.pem", body = folder + "/report.json";
    std::ofstream(certificate) << service.certificate_pem();
    std::ofstream(body) << test::scan_report(1, "Zagreb");
    const std::string command = "curl -sS --no-progress-meter --fail-early --cacert " + certificate + " " + options +
                                " -H 'Content-Type: application/json' --data-binary @" + body + " '" +
                                service.base_url() + "/attendance/scan?n=[1-" + std::to_string(count) + "]' >/dev/null";
    service.traffic();
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    const auto start = bench::Clock::now();
    auto curl = std::async(std::launch::async, [&command] { return std::system(command.c_str()); });
    test::H2Traffic traffic;
    while (curl.wait_for(20ms) != std::future_status::ready) append(traffic, service.traffic());
    if (curl.get() != 0) throw std::runtime_error("curl failed: " + command);
    Peer peer;
    peer.seconds = bench::ms_since(start) / 1000;
    peer.cpu_ms_per_report = (cpu_seconds(RUSAGE_CHILDREN) - cpu_before) * 1000 / count;
    append(traffic, service.traffic());
    peer.connections = traffic.tcp_connections;
    if (traffic.requests.size() != static_cast<std::size_t>(count))
        throw std::runtime_error("curl: " + std::to_string(traffic.requests.size()) + " requests arrived");
    return peer;
}

// What each protocol is held to; the round trip is the nominal one.
struct Targets {
    std::string service;       // the table's heading
    std::string wide_peer;     // curl's second peer: HTTP/2 streams, or as many connections as ours
    std::string wide_options;
    double drain_s = 0;
    double connections = 0;
    double live_ms = 0;        // a live card during the drain
};

Targets targets_of(const Args& args) {
    const double thousands = args.count / 1000.0;
    if (!args.h1)
        return {"HTTPS h2 service", "curl, HTTP/2, 100 streams", "--http2 --parallel --parallel-max 100",
                15.0 * thousands, 8, 0.5 * args.rtt_ms + 15};
    // Four connections, a round trip a report each: 20 s a thousand at 80 ms, and a quarter more.
    const double four_connections_s = args.count / 4.0 * args.rtt_ms / 1000;
    return {"HTTPS http/1.1-only service", "curl, HTTP/1.1, 4 connections",
            "--http1.1 --parallel --parallel-max 4", 1.25 * four_connections_s, 8, 1.5 * args.rtt_ms};
}

std::string measure(const Args& args) {
    const Targets target = targets_of(args);
    test::TempAppData appdata;
    test::PrivateDir folder;
    test::H2Service::Options options;
    options.host = args.host;
    options.h2 = !args.h1;
    if (!args.service_netns.empty()) options.prefix = {"ip", "netns", "exec", args.service_netns};
    test::H2Service service(options);
    test::trust_here(service.certificate_pem());
    save_config(Settings{{"api_url", service.base_url()}, {"device_id", "bench-1"}, {"location", "Zagreb"}});
    const auto delivery = std::make_shared<Delivery>();
    delivery->outbox();  // opened at the start, as the tray does

    const double rtt = connect_ms(args.host, port_of(service.base_url()));
    const double first = first_card_ms(service, delivery);
    const Drain ours = drain(service, delivery, args.count);
    // curl over one HTTP/1.1 connection takes a round trip a report: past 1,000 the peers take as many.
    const int peers = args.peer_count > 0 ? args.peer_count : std::min(args.count, 1000);
    const Peer kept = curl_peer(service, "--http1.1", peers, folder.path());
    const Peer wide = curl_peer(service, target.wide_options, peers, folder.path());

    const std::string n = std::to_string(args.count), of_peers = " (" + std::to_string(peers) + " reports)";
    bench::Table table("network, RTT " + std::to_string(static_cast<int>(args.rtt_ms)) + " ms, " + target.service);
    table.info("link round trip (one TCP connect)", rtt, "ms");
    const std::string kept_peer = "  peer: curl, one kept-alive HTTP/1.1 connection";
    const std::string wide_peer = "  peer: " + target.wide_peer;
    table.at_most(n + " queued reports drained", ours.seconds, "s", target.drain_s);
    table.info(kept_peer + of_peers, kept.seconds, "s");
    table.info(wide_peer + of_peers, wide.seconds, "s");
    table.at_most("connections opened for them", static_cast<double>(ours.connections), "", target.connections);
    table.info(kept_peer, static_cast<double>(kept.connections), "");
    table.info(wide_peer, static_cast<double>(wide.connections), "");
    table.at_most("CPU per report while draining", ours.cpu_ms_per_report, "ms", 2);
    table.info(kept_peer, kept.cpu_ms_per_report, "ms");
    table.info(wide_peer, wide.cpu_ms_per_report, "ms");
    for (std::size_t i = 0; i < ours.live_ms.size(); ++i)
        table.at_most("live card " + std::to_string(i + 1) + " during the drain: read -> at the service", ours.live_ms[i],
                      "ms", target.live_ms);
    table.at_most("first card after the start: read -> at the service", first, "ms", 3 * args.rtt_ms);
    table.print();
    std::printf("(the read itself is not in these figures: each card is handed over as the scan worker does, "
                "written ahead, at the moment it was read; the targets in round trips use the nominal %.0f ms)\n",
                args.rtt_ms);
    return "";
}

// The arguments; nothing when one is unknown or lacks its value.
std::optional<Args> parse(int argc, char** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--h1") {
            args.h1 = true;
            continue;
        }
        if (i + 1 == argc) return std::nullopt;
        const std::string value = argv[++i];
        if (name == "--service-netns") args.service_netns = value;
        else if (name == "--host") args.host = value;
        else if (name == "--count") args.count = std::stoi(value);
        else if (name == "--rtt-ms") args.rtt_ms = std::stod(value);
        else if (name == "--peer-count") args.peer_count = std::stoi(value);
        else return std::nullopt;
    }
    return args;
}

} // namespace

int main(int argc, char** argv) {
    const std::optional<Args> parsed = parse(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "usage: network_bench [--service-netns NAME] [--host ADDRESS] [--count N] [--peer-count N] "
                             "[--rtt-ms MS] [--h1]\n");
        return 2;
    }
    const Args& args = *parsed;
    if (auto why = test::private_namespaces_unavailable(); !why.empty()) {
        std::printf("network: skipped (%s)\n", why.c_str());
        return 0;
    }
    try {
        const std::string failure = test::run_in_private_namespaces(CLONE_NEWNS, [&] { return measure(args); });
        if (failure.empty()) return 0;
        std::fprintf(stderr, "network: %s\n", failure.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "network: %s\n", e.what());
    }
    return 1;
}
