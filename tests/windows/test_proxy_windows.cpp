// The user's system proxy on Windows, under wine: the Internet settings of
// the prefix's HKCU, and a logging proxy of the tests on loopback
// (proxy_peer.py) that alone knows the service's name.
#include "nfc_reader/common/wide_text_windows.h"
#include "nfc_reader/common/windows_api.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/http/proxy.h"
#include "setup/settings/settings.h"
#include "tests/support/temp_appdata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvane {
namespace {

using testing::HasSubstr;

// The tests write the current user's proxy values through a scoped object and ask resolve_proxy
// which route an address gets; the first also sends a scan and looks for it in the proxy's log.
// Ports and the log path come from two environment variables, read again at each use. The settings
// object must outlive the calls that depend on it, because its destructor deletes the values.
const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// ORVANE_PROXY_PEER ("port=N,log=PATH") and ORVANE_TLS_PEER ("name=port,...").
std::map<std::string, std::string> peer_values(const char* variable) {
    std::map<std::string, std::string> found;
    const char* peer = std::getenv(variable);
    // An unset variable is read as an empty list, since a stream cannot be built from a null
    // pointer.
    std::stringstream list(peer ? peer : "");
    for (std::string item; std::getline(list, item, ',');) {
        const auto equals = item.find('=');
        // Splits at the first '=' only, so "log=/tmp/a=b" keeps "/tmp/a=b" as its value; an item
        // without '=' is skipped.
        if (equals != std::string::npos) found[item.substr(0, equals)] = item.substr(equals + 1);
    }
    // An unset variable and one without a single pair both end here, so the test fails with a hint
    // on how to run it.
    if (found.empty()) throw std::runtime_error(std::string("no ") + variable + ": run under proxy_peer.py");
    return found;
}

std::string proxy_address() { return "127.0.0.1:" + peer_values("ORVANE_PROXY_PEER").at("port"); }
std::string service_url() { return "http://attendance.test:" + peer_values("ORVANE_TLS_PEER").at("plain") + "/api"; }

// The lines the proxy logged; its log path is a Unix one, reached through wine's Z: drive.
std::vector<std::string> proxy_requests() {
    // A log that cannot be opened gives an empty list, which fails the search for the request.
    std::ifstream file("Z:" + peer_values("ORVANE_PROXY_PEER").at("log"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

// The user's Internet settings as the options dialog (or a policy) writes
// them, removed again afterwards.
class InternetSettings {
public:
    InternetSettings(DWORD enable, const std::wstring& server, const std::wstring& bypass) {
        // Opens the key, or creates it if absent; KEY_SET_VALUE covers both writing the values and
        // deleting them later.
        RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key_, nullptr);
        RegSetValueExW(key_, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
        set_text(L"ProxyServer", server);
        set_text(L"ProxyOverride", bypass);
    }
    ~InternetSettings() {
        // Only the three values go, not the key, and they go while its handle is still open.
        for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride"}) RegDeleteValueW(key_, name);
        RegCloseKey(key_);
    }
    // A copy would delete the values early and close the same handle twice.
    InternetSettings(const InternetSettings&) = delete;
    InternetSettings& operator=(const InternetSettings&) = delete;

private:
    void set_text(const wchar_t* name, const std::wstring& value) {
        // The size is in bytes and counts the terminating null: "<local>" has 7 characters, so (7
        // + 1) * 2 = 16.
        RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
};

TEST(WindowsProxy, TheStaticSystemProxyCarriesTheReport) {
    test::TempAppData appdata;
    // Neither bypass entry covers attendance.test: it is outside firma.test, and its dot keeps it
    // from counting as local.
    const InternetSettings settings(1, wide(proxy_address()), L"*.firma.test;<local>");
    save_config(Settings{{"api_url", service_url()}, {"device_id", "dev-1"}});
    const auto route = resolve_proxy("system", service_url());
    EXPECT_EQ(route.proxy, "http://" + proxy_address());
    EXPECT_EQ(route.source, "static");
    Delivery delivery;
    ASSERT_TRUE(send_scan(delivery, "04:A1:B2:C3"));
    // Matches a whole log line holding the full URL; lines from other requests do no harm.
    EXPECT_THAT(proxy_requests(), testing::Contains("POST " + service_url() + "/attendance/scan proxy-authorization=-"));
    EXPECT_EQ(delivery.queued(), 0u);
}

// Which addresses the settings send through the proxy; nothing is sent.
TEST(WindowsProxy, TheSettingsChooseByAddress) {
    const std::string proxy = "http://" + proxy_address();
    {
        // One proxy per scheme, so each answer below shows which entry was picked.
        const InternetSettings settings(1, L"http=" + wide(proxy_address()) + L";https=other:3128",
                                        L"*.firma.test;<local>");
        EXPECT_EQ(resolve_proxy("system", "http://a.example/api").proxy, proxy);
        EXPECT_EQ(resolve_proxy("system", "https://a.example/api").proxy, "http://other:3128");
        EXPECT_EQ(resolve_proxy("system", "a.example/api").proxy, "http://other:3128");  // no scheme: https
        // Exempt through *.firma.test; the next host is exempt through <local>, having no dot.
        EXPECT_EQ(resolve_proxy("system", "https://evidencija.firma.test/api").proxy, "");
        EXPECT_EQ(resolve_proxy("system", "https://server/api").proxy, "");
        // Loopback goes direct although no bypass entry names it.
        EXPECT_EQ(resolve_proxy("system", "http://127.0.0.1:5000/api").proxy, "");
        EXPECT_EQ(resolve_proxy("direct", "https://a.example/api").proxy, "");
        EXPECT_EQ(resolve_proxy("http://mine:8080", "https://a.example/api").proxy, "http://mine:8080");
    }
    // Made after the inner object is gone, whose destructor would otherwise delete these values.
    // The server is still filled in, so ProxyEnable 0 alone must turn it off.
    const InternetSettings disabled(0, wide(proxy_address()), L"");
    EXPECT_EQ(resolve_proxy("system", "https://a.example/api").proxy, "");
}

} // namespace
} // namespace orvane
