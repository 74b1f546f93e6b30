// The user's system proxy on Windows: the Internet settings as WinHTTP reads
// them (static proxy and bypass list, auto-config script, WPAD). The only
// file that calls WinHTTP.
#include "setup/http/proxy.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/wide_text_windows.h"

#include "nfc_reader/common/windows_api.h"
#include <winhttp.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;
// WPAD's discovery may take seconds: a route is looked up again after this.
constexpr auto kRouteKept = std::chrono::minutes(5);

// A string WinHTTP allocated for us.
struct GlobalText {
    wchar_t* text = nullptr;
    GlobalText() = default;
    explicit GlobalText(wchar_t* owned) : text(owned) {}
    GlobalText(const GlobalText&) = delete;
    GlobalText& operator=(const GlobalText&) = delete;
    ~GlobalText() {
        if (text) GlobalFree(text);
    }
};

std::wstring registry_text(HKEY key, const wchar_t* name) {
    DWORD size = 0;
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS || size < 2)
        return {};
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) return {};
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
}

// The user's Internet settings. WinHTTP reads them from the connection's
// settings blob; the plain values beside it (ProxyEnable, ProxyServer,
// ProxyOverride, AutoConfigURL), which policies and scripts write and wine
// alone keeps, fill in what the blob does not say.
struct IeConfig {
    bool auto_detect = false;
    std::wstring auto_config;
    std::string proxy, bypass;

    IeConfig() {
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG raw{};
        if (WinHttpGetIEProxyConfigForCurrentUser(&raw)) {
            const GlobalText script(raw.lpszAutoConfigUrl), server(raw.lpszProxy), list(raw.lpszProxyBypass);
            auto_detect = raw.fAutoDetect != FALSE;
            if (script.text) auto_config = script.text;
            proxy = narrow(server.text);
            bypass = narrow(list.text);
        }
        if (!proxy.empty() && !auto_config.empty()) return;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                          KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return;
        DWORD enable = 0, size = sizeof enable;
        if (proxy.empty() &&
            RegGetValueW(key, nullptr, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable, &size) == ERROR_SUCCESS &&
            enable != 0) {
            proxy = narrow(registry_text(key, L"ProxyServer").c_str());
            bypass = narrow(registry_text(key, L"ProxyOverride").c_str());
        }
        if (auto_config.empty()) auto_config = registry_text(key, L"AutoConfigURL");
        RegCloseKey(key);
    }
};

// One WinHTTP session for every look-up: WinHTTP keeps the downloaded
// auto-config script with it. Never closed (a detached sender may use it at exit).
HINTERNET session() {
    static const HINTERNET handle =
        WinHttpOpen(L"Orvane", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    return handle;
}

// The auto-config script's (or WPAD's) answer for `url`; nothing when there is none.
std::optional<ProxyRoute> automatic_route(const std::string& url, const IeConfig& config) {
    ProxyRoute route;
    route.source = config.auto_config.empty() ? "auto-detect" : "auto-config";
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!config.auto_config.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = config.auto_config.c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // A script behind Negotiate/NTLM gets the user's credentials only where
    // its proxy would: the script IT set, never WPAD's (anyone may answer "wpad").
    options.fAutoLogonIfChallenged = offers_user_credentials(route.source) ? TRUE : FALSE;
    WINHTTP_PROXY_INFO info{};
    const HINTERNET handle = session();
    if (!handle || !WinHttpGetProxyForUrl(handle, wide(url).c_str(), &options, &info)) {
        app_log()->debug("proxy: no automatic proxy for {} (error {})", url, GetLastError());
        return std::nullopt;
    }
    const GlobalText proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY && !bypassed(url_host(url), narrow(bypass.text)))
        route.proxy = proxy_for_scheme(narrow(proxy.text), url_scheme(url));
    return route;
}

struct Kept {
    std::optional<ProxyRoute> route;
    Clock::time_point at;
};

// automatic_route, kept a while per address (the settings are read afresh each time).
std::optional<ProxyRoute> kept_automatic_route(const std::string& url, const IeConfig& config) {
    static std::mutex mutex;
    static auto* kept = new std::map<std::string, Kept>;  // never destroyed, as the session
    const std::string key = narrow(config.auto_config.c_str()) + " " + url;
    {
        std::lock_guard lock(mutex);
        if (auto found = kept->find(key); found != kept->end() && Clock::now() - found->second.at < kRouteKept)
            return found->second.route;
    }
    auto route = automatic_route(url, config);
    std::lock_guard lock(mutex);
    if (kept->size() > 16) kept->clear();
    (*kept)[key] = Kept{route, Clock::now()};
    return route;
}

} // namespace

ProxyRoute system_proxy(const std::string& address) {
    // The origin, a whole URL as WinHTTP wants it (an address without a scheme is sent over HTTPS).
    const std::string url = url_origin(address);
    const IeConfig config;
    ProxyRoute route;
    if (config.auto_detect || !config.auto_config.empty()) {
        if (auto automatic = kept_automatic_route(url, config)) return *automatic;
    }
    // Without a script (or when none was found), the static proxy, as Windows does.
    if (!config.proxy.empty()) {
        route.source = "static";
        if (!bypassed(url_host(url), config.bypass)) route.proxy = proxy_for_scheme(config.proxy, url_scheme(url));
    }
    return route;
}

} // namespace orvane
