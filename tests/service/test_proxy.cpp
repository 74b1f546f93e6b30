// Requests through a proxy: a logging proxy of the tests on loopback
// (tests/support/logging_proxy.py) that forwards, or answers in its own name.
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"
#include "setup/delivery/outbox.h"
#include "setup/http/proxy.h"
#include "setup/settings/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::LogCapture;
using test::SubstituteService;
using test::TempAppData;
using ::testing::HasSubstr;

// An environment variable set (or unset) for one test, restored afterwards.
class EnvVar {
public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        set(value);
    }
    ~EnvVar() { set(previous_); }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) setenv(name_, value->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> previous_;
};

// None of the proxy variables of the machine running the tests.
struct CleanProxyEnvironment {
    EnvVar vars[7]{{"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}};
};

class LoggingProxy {
public:
    explicit LoggingProxy(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{"python3", LOGGING_PROXY, "--log", log_.path() + "/proxy.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        child_.emplace(argv);
        const auto line = child_->read_line(10s);
        port_ = line ? std::stoi(*line) : 0;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    bool up() const { return port_ > 0; }
    // One line per request it was asked to pass.
    std::vector<std::string> requests() const {
        std::ifstream file(log_.path() + "/proxy.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

private:
    test::PrivateDir log_;
    std::optional<ChildProcess> child_;
    int port_ = 0;
};

// A service name only a proxy started with kServiceName mapped resolves:
// loopback never goes through a proxy, so a proxy's tests need another name.
const char kServiceName[] = "attendance.test=127.0.0.1";
std::string by_name(const SubstituteService& service) {
    return std::string(service.base_url().starts_with("https") ? "https" : "http") + "://attendance.test:" +
           std::to_string(service.port()) + "/api";
}

class Proxy : public ::testing::Test {
protected:
    void use(const std::string& api_url, std::optional<std::string> proxy) {
        Settings settings{{"api_url", api_url}, {"device_id", "dev-1"}};
        if (proxy) settings["proxy"] = *proxy;
        save_config(settings);
    }
    std::size_t queued() const { return Outbox(appdata.folder()).bodies().size(); }
    auto send_scan(const std::string& uid) { return orvane::send_scan(delivery, uid); }
    RoundResult deliver_round(std::chrono::milliseconds budget) { return delivery.deliver_round(budget); }

    CleanProxyEnvironment clean;
    TempAppData appdata;
    SubstituteService service;
    LogCapture log;
    Delivery delivery;  // goes before the settings folder does
};

TEST_F(Proxy, ScanGoesThroughTheProxySet) {
    LoggingProxy proxy;
    ASSERT_TRUE(proxy.up());
    // A name only the proxy can resolve: the report cannot have gone round it.
    LoggingProxy naming({"--map", kServiceName});
    const std::string api_url = by_name(service);
    use(api_url, naming.url());
    ASSERT_TRUE(send_scan("04:A1:B2:C3"));
    EXPECT_EQ(naming.requests(), std::vector<std::string>{"POST " + api_url + "/attendance/scan proxy-authorization=-"});
    ASSERT_EQ(service.request_count(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/attendance/scan");
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(proxy.requests().empty());
}

struct ProxyAnswerCase {
    const char* name;
    std::vector<std::string> options;
    bool tunnel;  // the service over https, so through CONNECT
};

void PrintTo(const ProxyAnswerCase& c, std::ostream* os) { *os << c.name; }

class ProxyAnswers : public Proxy, public ::testing::WithParamInterface<ProxyAnswerCase> {};

// A 407 was taken for the service's refusal: the report was deleted.
TEST_P(ProxyAnswers, KeepTheReportQueued) {
    LoggingProxy proxy(GetParam().options);
    ASSERT_TRUE(proxy.up());
    SubstituteService https(SubstituteService::Scheme::https);
    use(by_name(GetParam().tunnel ? https : service), proxy.url());
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_EQ(queued(), 1u);
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("refused")));
    // A queued round meets the same answer and keeps it too.
    const RoundResult round = deliver_round(10s);
    EXPECT_TRUE(round.failed);
    EXPECT_EQ(round.refused, 0u);
    EXPECT_EQ(queued(), 1u);
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(service.request_count() + https.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProxyAnswers,
    ::testing::Values(ProxyAnswerCase{"Plain407", {"--answer", "407"}, false},
                      ProxyAnswerCase{"Plain503", {"--answer", "503"}, false},
                      ProxyAnswerCase{"Connect407", {"--connect-answer", "407"}, true},
                      ProxyAnswerCase{"ConnectRefused403", {"--connect-answer", "403"}, true},
                      ProxyAnswerCase{"Connect502", {"--connect-answer", "502"}, true}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(Proxy, DirectIgnoresTheEnvironmentAndSystemFollowsIt) {
    LoggingProxy proxy({"--map", kServiceName});
    ASSERT_TRUE(proxy.up());
    const EnvVar http_proxy("http_proxy", proxy.url());
    // Direct, the name only the proxy knows is not found: kept, and the proxy never asked.
    use(by_name(service), "direct");
    EXPECT_FALSE(send_scan("04:A1"));
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(service.request_count(), 0u);

    for (const std::optional<std::string>& system : {std::optional<std::string>("system"), std::optional<std::string>()}) {
        use(by_name(service), system);
        ASSERT_TRUE(send_scan("04:A1"));
    }
    EXPECT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(service.request_count(), 2u);
}

struct HostileProxyCase {
    const char* name;
    int status;
    bool from_environment;  // http_proxy under the default setting; else the settings' proxy
};

void PrintTo(const HostileProxyCase& c, std::ostream* os) { *os << c.name; }

class HostileProxy : public Proxy, public ::testing::WithParamInterface<HostileProxyCase> {};

// A proxy's 403 or 404 for the service on this machine was taken for the
// service's refusal: the report was deleted, though the service never saw it.
TEST_P(HostileProxy, NeverStandsBeforeTheServiceOnLoopback) {
    LoggingProxy proxy({"--answer", std::to_string(GetParam().status)});
    ASSERT_TRUE(proxy.up());
    std::optional<EnvVar> http_proxy;
    std::optional<std::string> setting = proxy.url();
    if (GetParam().from_environment) {
        http_proxy.emplace("http_proxy", proxy.url());
        setting.reset();
    }
    for (const std::string& api_url : {service.base_url(), "http://localhost:" + std::to_string(service.port()) + "/api"}) {
        use(api_url, setting);
        EXPECT_TRUE(send_scan("04:A1")) << api_url;
    }
    // A queued report's round goes the same way.
    service.go_down();
    EXPECT_FALSE(send_scan("04:A2"));
    service.come_up();
    const RoundResult round = deliver_round(10s);
    EXPECT_EQ(round.delivered, 1u);
    EXPECT_EQ(round.refused, 0u);
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_EQ(service.request_count(), 3u);
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("refused")));
}

INSTANTIATE_TEST_SUITE_P(Proxies, HostileProxy,
                         ::testing::Values(HostileProxyCase{"Environment403", 403, true},
                                           HostileProxyCase{"Environment404", 404, true},
                                           HostileProxyCase{"Settings403", 403, false},
                                           HostileProxyCase{"Settings404", 404, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// libcurl's error for a proxy it cannot read names it whole, password and all.
TEST_F(Proxy, ItsPasswordNeverReachesTheLog) {
    for (const char* setting : {"http://user:se/cret@127.0.0.1:1", "http://user:se@cret@127.0.0.1:1"}) {
        use("http://a.example/api", setting);
        EXPECT_FALSE(send_scan("04:A1"));
    }
    EXPECT_THAT(log.text(), HasSubstr("http://127.0.0.1:1"));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("cret")));
    EXPECT_THAT(log.text(), ::testing::Not(HasSubstr("user")));
}

// The proxy asks for credentials: the next request carries the logged-on
// user's (NTLM through SSPI on Windows; here libcurl's own NTLM).
TEST_F(Proxy, AnsweringACredentialRequestWithTheUsersOwn) {
    LoggingProxy proxy({"--ask-auth", "NTLM", "--map", kServiceName});
    ASSERT_TRUE(proxy.up());
    use(by_name(service), proxy.url());
    send_scan("04:A1");
    const auto lines = proxy.requests();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("proxy-authorization=-"));
    EXPECT_THAT(lines[1], HasSubstr("proxy-authorization=NTLM"));
}

TEST(ProxySetting, ReadFromTheConfig) {
    struct Case {
        Settings config;
        std::string setting;
    };
    const Case cases[] = {
        {Settings::object(), "system"},
        {Settings{{"proxy", nullptr}}, "system"},
        {Settings{{"proxy", 3128}}, "system"},
        {Settings{{"proxy", "  "}}, "system"},
        {Settings{{"proxy", " direct "}}, "direct"},
        {Settings{{"proxy", "http://proxy.firma.hr:8080"}}, "http://proxy.firma.hr:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_setting(c.config), c.setting) << c.config.dump();
}

TEST(ProxyRoute, SettingsOtherThanTheSystems) {
    const CleanProxyEnvironment clean;
    const EnvVar https_proxy("https_proxy", "http://env-proxy:3128");
    EXPECT_EQ(resolve_proxy("direct", "https://a.example/api").proxy, "");
    EXPECT_EQ(resolve_proxy("DIRECT", "https://a.example/api").proxy, "");
    EXPECT_EQ(resolve_proxy("http://p:8080", "https://a.example/api").proxy, "http://p:8080");
    const auto system = resolve_proxy("system", "https://a.example/api");
    EXPECT_TRUE(system.from_environment);
    EXPECT_EQ(system.proxy, "http://env-proxy:3128");
    // http_proxy alone names none for https, and the reverse.
    EXPECT_EQ(resolve_proxy("system", "http://a.example/api").proxy, "");
    const EnvVar no_proxy("no_proxy", "intranet, .example");
    EXPECT_EQ(resolve_proxy("system", "https://a.example/api").proxy, "");
    EXPECT_EQ(resolve_proxy("system", "https://notexample/api").proxy, "http://env-proxy:3128");
}

// Loopback goes direct whatever the setting says, as browsers and WinHTTP's <local> take it.
TEST(ProxyRoute, LoopbackIsAlwaysDirect) {
    const CleanProxyEnvironment clean;
    const EnvVar http_proxy("http_proxy", "http://env-proxy:3128");
    const EnvVar all_proxy("all_proxy", "http://env-proxy:3128");
    for (const char* setting : {"system", "http://p:8080", "direct"}) {
        for (const char* url : {"http://127.0.0.1:5000/api", "https://127.8.9.10/api", "http://localhost/api",
                                "https://LocalHost:8443/api", "http://[::1]:5000/api", "localhost:5000/api"}) {
            const ProxyRoute route = resolve_proxy(setting, url);
            EXPECT_EQ(route.proxy, "") << setting << " " << url;
            EXPECT_FALSE(route.from_environment) << setting << " " << url;  // libcurl would read http_proxy itself
        }
    }
    EXPECT_EQ(resolve_proxy("http://p:8080", "http://128.0.0.1/api").proxy, "http://p:8080");
    EXPECT_EQ(resolve_proxy("system", "http://127.0.0.1.nip.io/api").proxy, "http://env-proxy:3128");
}

// The logged-on user's NTLM/Negotiate credentials go to a proxy IT or the user
// chose, never to one WPAD's discovery alone found on the local network.
TEST(ProxyRoute, UsersCredentialsOnlyForAConfiguredProxy) {
    const std::pair<const char*, bool> cases[] = {
        {"settings", true},     // the user's or the policy's proxy setting
        {"environment", true},  // http_proxy and the like
        {"static", true},       // the Internet settings' proxy
        {"auto-config", true},  // the auto-config script set
        {"auto-detect", false}, // WPAD
        {"", false},
    };
    for (const auto& [source, offered] : cases) EXPECT_EQ(offers_user_credentials(source), offered) << source;
    EXPECT_EQ(resolve_proxy("http://p:8080", "https://a.example/api").source, "settings");
    EXPECT_EQ(resolve_proxy("direct", "https://a.example/api").source, "");
}

// Shown and logged without anything up to the last '@': a password may hold '/' and '@'.
TEST(ProxyRoute, ShownWithoutCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:se/cret@proxy:3128", "http://proxy:3128"},
        {"http://user:se@cret@proxy:3128", "http://proxy:3128"},
        {"http://kasa:t@jna@proxy:3128", "http://proxy:3128"},
        {"kasa:tajna@proxy:3128", "proxy:3128"},
        {"system", "system"},
        {"http://ivo:tajna@p.firma.hr:8080", "http://p.firma.hr:8080"},
        {"http://ivo@p.firma.hr:8080", "http://p.firma.hr:8080"},
        {"user:pw@proxy:3128", "proxy:3128"},
        {"socks5://u:p@h:1080", "socks5://h:1080"},
        {"http://proxy:3128", "http://proxy:3128"},
        {"", ""},
    };
    for (const auto& [proxy, shown] : cases) EXPECT_EQ(proxy_without_credentials(proxy), shown) << proxy;
}

TEST(SystemProxyLists, OriginOfAnAddress) {
    EXPECT_EQ(url_origin("https://A.Example/api/attendance/scan"), "https://a.example:443/");
    EXPECT_EQ(url_origin("http://a.example:8080/api"), "http://a.example:8080/");
    EXPECT_EQ(url_origin("a.example/api"), "https://a.example:443/");
    EXPECT_EQ(url_origin("http://user:pw@[::1]:5000/api"), "http://[::1]:5000/");
    EXPECT_EQ(url_origin(""), "");
}

// One reading of a host for the proxy's choice and the certificate's name.
TEST(SystemProxyLists, HostOfAnAddress) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://a.example/api", "a.example"},
        {"http://user:pw@a.example:8080/api", "a.example"},
        {"a.example/api", "a.example"},
        {"http://user:pw@[::1]:5000/api", "::1"},
        {"https://[fe80::1]/api", "fe80::1"},
        {"http://[]/api", ""},  // libcurl refuses an empty IPv6 address
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

// Brackets go only as a pair around an IPv6 address; an empty pair leaves no host.
TEST(SystemProxyLists, BracketsOfAHost) {
    struct Case {
        const char* host;
        const char* bare;
    };
    const Case cases[] = {
        {"[::1]", "::1"}, {"[]", ""}, {"[", "["}, {"]", "]"}, {"[::1", "[::1"}, {"a.example", "a.example"}, {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unbracketed_host(c.host), c.bare) << c.host;
}

// The Internet settings' lists, as WinHTTP hands them over.
TEST(SystemProxyLists, ProxyForScheme) {
    struct Case {
        const char* list;
        const char* scheme;
        const char* proxy;
    };
    const Case cases[] = {
        {"proxy:8080", "https", "http://proxy:8080"},
        {"proxy:8080", "http", "http://proxy:8080"},
        {"http=h:80;https=s:443", "https", "http://s:443"},
        {"http=h:80;https=s:443", "http", "http://h:80"},
        {"HTTPS=s:443", "https", "http://s:443"},
        {"ftp=f:21;socks=k:1080", "https", ""},
        {"socks=k:1080;p1:3128 p2:3128", "https", "http://p1:3128"},
        {"http://p:8080", "https", "http://p:8080"},
        {"PROXY p:8080; DIRECT", "https", "http://p:8080"},
        {"DIRECT", "https", ""},
        {"SOCKS k:1080; PROXY p:8080", "https", "http://p:8080"},
        {"", "https", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(proxy_for_scheme(c.list, c.scheme), c.proxy) << c.list << " " << c.scheme;
}

TEST(SystemProxyLists, Bypassed) {
    struct Case {
        const char* host;
        const char* list;
        bool bypassed;
    };
    const Case cases[] = {
        {"127.0.0.1", "", true},
        {"localhost", "", true},
        {"::1", "", true},
        {"server", "<local>", true},
        {"server.firma.hr", "<local>", false},
        {"server.firma.hr", "*.firma.hr", true},
        {"SERVER.Firma.HR", "*.firma.hr", true},
        {"firma.hr", "*.firma.hr", false},
        {"10.1.2.3", "10.*;192.168.*", true},
        {"110.1.2.3", "10.*", false},
        {"api.example", "a.example; b.example,api.example", true},
        {"api.example", "https://api.example", true},
        {"api.example.evil", "api.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bypassed(c.host, c.list), c.bypassed) << c.host << " in " << c.list;
}

TEST(PlainRemoteHttp, OnlyHttpToAHostOtherThanLoopback) {
    struct Case {
        const char* url;
        bool plain_remote;
    };
    const Case cases[] = {
        {"http://attendance.firma.hr/api", true},
        {"HTTP://attendance.firma.hr/api", true},
        {"http://10.0.0.5:8080/api", true},
        {"http://127.0.0.1.nip.io/api", true},
        {"http://user@attendance.firma.hr/api", true},
        {"http://[fe80::1]/api", true},
        {"http://128.0.0.1/api", true},
        {"https://attendance.firma.hr/api", false},
        {"attendance.firma.hr/api", false},  // no scheme: sent over HTTPS
        {"http://127.0.0.1:5000/api", false},
        {"http://127.8.9.10/api", false},
        {"http://localhost:5000/api", false},
        {"http://LocalHost/api", false},
        {"http://[::1]:5000/api", false},
        {"http://user@127.0.0.1/api", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_remote_http(c.url), c.plain_remote) << c.url;
}

TEST(PlainRemoteHttp, LoggedOncePerAddress) {
    const LogCapture log;
    for (const char* address : {"http://a.firma.hr/api", "http://127.0.0.1/api", "https://b.firma.hr/api",
                                "http://a.firma.hr/api", "http://b.firma.hr/api"})
        log_plain_remote_http(address);
    EXPECT_EQ(log.text(),
              "warning http: the service address http://a.firma.hr/api is plain http: card numbers and the device ID "
              "cross the network unencrypted\n"
              "warning http: the service address http://b.firma.hr/api is plain http: card numbers and the device ID "
              "cross the network unencrypted\n");
}

} // namespace
} // namespace orvane
