// The HTTP client over real sockets: which addresses count as plain and
// remote; a listener that accepts slowly, then answers at once; one session
// that keeps its connection over HTTPS, and starts afresh for another address;
// over HTTP/1.1 a connection kept open beside a round's for an urgent request.

#include "setup/http/http_post.h"
#include "tests/support/private_namespace.h"
#include "tests/support/substitute_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::SubstituteService;

TEST(PlainRemoteHttp, OnlyHttpToAHostOtherThanLoopback) {
    const struct {
        const char* api_url;
        bool plain_remote;
    } cases[] = {
        {"http://service.example.com/api", true},
        {"HTTP://service.example.com:8080/api", true},
        {"http://10.0.0.5/api", true},
        {"http://127.0.0.1.example.com/api", true},  // a name, not the address
        {"http://localhost.example.com/api", true},
        {"http://127.0.0.1:8080/api", false},
        {"http://127.5.6.7/api", false},
        {"http://localhost/api", false},
        {"http://LocalHost:9000/api", false},
        {"http://[::1]:8080/api", false},
        {"https://service.example.com/api", false},
        {"service.example.com/api", false},  // no scheme: sent over https
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_remote_http(c.api_url), c.plain_remote) << c.api_url;
}

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads one request (head and its Content-Length body) and answers 200 at once.
void answer_200(int connection) {
    std::string request;
    char buffer[4096];
    for (;;) {
        const auto head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto length_at = request.find("Content-Length: ");
            const std::size_t length = length_at == std::string::npos ? 0 : std::stoul(request.substr(length_at + 16));
            if (request.size() >= head_end + 4 + length) break;
        }
        const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

// The accept queue stays full for longer than the read time-out: the
// connection is up only then, and the prompt answer that follows is a 200.
TEST(HttpPost, ASlowAcceptThenAPromptAnswerIsNoReadTimeOut) {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.fd, 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    // Fills the queue: connections the kernel completes until it takes no more.
    std::vector<std::unique_ptr<Fd>> fillers;
    for (int n = 0; n < 8; ++n) {
        auto filler = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
        const timeval brief{0, 200'000};
        ::setsockopt(filler->fd, SOL_SOCKET, SO_SNDTIMEO, &brief, sizeof brief);
        if (::connect(filler->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        fillers.push_back(std::move(filler));
    }
    ASSERT_FALSE(fillers.empty());
    std::thread slow_service([&] {
        std::this_thread::sleep_for(2500ms);  // longer than the read time-out below
        for (std::size_t n = 0; n < fillers.size(); ++n) Fd(::accept(listener.fd, nullptr, nullptr));
        pollfd waiting{listener.fd, POLLIN, 0};
        if (::poll(&waiting, 1, 8000) != 1) return;  // the client gave up
        Fd connection(::accept(listener.fd, nullptr, nullptr));
        answer_200(connection.fd);
    });
    HttpLimits limits;
    limits.read_timeout = 1s;
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer answer =
        post_json("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/attendance/scan", "{}", limits);
    const auto took = std::chrono::steady_clock::now() - started;
    slow_service.join();
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, 200);
    EXPECT_GT(took, 2s) << "the connection was up before the queue was freed: the case is not the one meant";
}

// One session over HTTPS (its certificate trusted in this test's own mount
// namespace only): many reports over one connection; another address gets a
// connection of its own, and so does the first one again after it.
TEST(HttpSession, KeepsItsConnectionAndStartsAfreshForAnotherAddress) {
    if (auto why = test::private_namespaces_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string failure = test::run_in_private_namespaces(CLONE_NEWNS, [] {
        SubstituteService first(SubstituteService::Scheme::https);
        SubstituteService second(SubstituteService::Scheme::https);
        first.keep_connections(1000);
        second.keep_connections(1000);
        test::trust_here(first.certificate_pem() + second.certificate_pem());
        HttpSession session;
        const auto post = [&](const SubstituteService& service) {
            return session.post_json(service.base_url() + "/attendance/scan", R"({"uid": "04:A1"})");
        };
        for (int n = 0; n < 20; ++n) {
            const HttpAnswer answer = post(first);
            if (answer.status != 200) return "HTTP " + std::to_string(answer.status) + " " + answer.error;
        }
        if (first.connections() != 1) return "20 reports over " + std::to_string(first.connections()) + " connections";
        if (post(second).status != 200 || post(first).status != 200) return std::string("refused after the change");
        if (second.connections() != 1 || first.connections() != 2)
            return "a connection reused across an address change (" + std::to_string(first.connections()) + ")";
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

// Over HTTP/1.1 a round's four requests in flight take four connections; one
// more stays open beside them, so that an urgent request handed over while
// all four are busy goes out at once instead of connecting first (over TLS,
// two round trips more).
TEST(HttpSession, OverHttp1AnUrgentRequestDuringARoundFindsAConnectionOpen) {
    SubstituteService service;
    service.keep_connections(1000);
    service.set_default(Answer::delayed(100ms, 200, "{}"));
    const std::string url = service.base_url() + "/attendance/scan";
    HttpSession session;
    int next = 0, answered = 0;
    bool just_answered = false, urgent_sent = false;
    session.post_many(
        8,
        [&]() -> std::optional<HttpSession::HttpRequest> {
            if (next == 24) return std::nullopt;
            return HttpSession::HttpRequest{next, url, R"({"uid": "round-)" + std::to_string(next++) + R"("})"};
        },
        [&](std::int64_t, HttpAnswer answer) {
            answered += answer.status == 200;
            just_answered = true;
        },
        {},
        [&]() -> std::optional<HttpSession::HttpRequest> {
            // At a turn that followed no answer: all four are busy.
            const bool all_busy = !std::exchange(just_answered, false);
            if (urgent_sent || answered < 8 || !all_busy) return std::nullopt;
            urgent_sent = true;
            return HttpSession::HttpRequest{-1, url, R"({"uid": "urgent"})"};
        });
    ASSERT_EQ(answered, 25);
    const auto requests = service.requests();
    const auto urgent = std::find_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.body.find("urgent") != std::string::npos; });
    ASSERT_NE(urgent, requests.end());
    const bool open_before = std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
        return r.remote_port == urgent->remote_port && r.answered_at < urgent->at;
    });
    EXPECT_TRUE(open_before) << "the urgent request connected first";
    EXPECT_LE(service.connections(), 5u);
}

} // namespace
} // namespace orvane
