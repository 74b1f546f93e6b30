#include "setup/http/proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <vector>

namespace orvane {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// One part of `url` as libcurl reads it; "" when it has none.
std::string url_part(const std::string& url, CURLUPart part, unsigned int flags = 0) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK)
        return {};
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), part, &raw, flags) != CURLUE_OK) return {};
    const std::unique_ptr<char, TextDeleter> text(raw);
    return text.get();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> split(const std::string& list, const char* separators) {
    std::vector<std::string> items;
    std::string item;
    for (char c : list + separators[0]) {
        if (std::string_view(separators).find(c) == std::string_view::npos) {
            item += c;
        } else if (!item.empty()) {
            items.push_back(item);
            item.clear();
        }
    }
    return items;
}

// '*' matches any run of characters; everything else itself, case-insensitively.
bool wildcard_match(const std::string& pattern, const std::string& text) {
    std::size_t p = 0, t = 0, star = std::string::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

const char* environment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value && *value ? value : nullptr;
}

// no_proxy as libcurl reads it, for names: "*", or hosts and the domains
// below them (a leading dot optional).
bool environment_bypasses(const std::string& host) {
    const char* list = environment("no_proxy");
    if (!list) list = environment("NO_PROXY");
    if (!list) return false;
    const std::string name = lower(host);
    for (std::string entry : split(list, ", \t")) {
        if (entry == "*") return true;
        entry = lower(entry);
        if (entry.front() == '.') entry.erase(0, 1);
        if (name == entry) return true;
        const bool below = name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
                           name.compare(name.size() - entry.size(), entry.size(), entry) == 0;
        if (below) return true;
    }
    return false;
}

// The logged-on user's own credentials (Negotiate, NTLM) for a proxy whose
// address carries none; a proxy address with a user keeps libcurl's reading of it.
std::string set_proxy_auth(CURL* h, const ProxyRoute& route) {
    const std::string& proxy = route.proxy;
    if (proxy.empty() || proxy.find('@') != std::string::npos || !offers_user_credentials(route.source)) return {};
    // A libcurl built without both schemes refuses the mask; the proxy may not ask at all.
    if (curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM)) != CURLE_OK)
        return {};
    if (curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, ":") != CURLE_OK) return "CURLOPT_PROXYUSERPWD";
    return {};
}

} // namespace

std::string url_host(const std::string& url) { return unbracketed_host(url_part(url, CURLUPART_HOST)); }

std::string unbracketed_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string url_origin(const std::string& url) {
    const std::string host = url_part(url, CURLUPART_HOST);
    if (host.empty()) return {};
    return url_scheme(url) + "://" + lower(host) + ":" + url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT) + "/";
}

std::string url_scheme(const std::string& url) {
    const std::string scheme = url_part(url, CURLUPART_SCHEME);
    return scheme.empty() ? "https" : lower(scheme);
}

std::string environment_proxy(const std::string& url) {
    const std::string scheme = url_scheme(url);
    if (environment_bypasses(url_host(url))) return {};
    // http_proxy in lower case only, as libcurl (HTTP_PROXY may come from a CGI request).
    std::vector<std::string> names{scheme + "_proxy"};
    if (scheme != "http") names.push_back("HTTPS_PROXY");
    names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
    for (const auto& name : names)
        if (const char* value = environment(name)) return value;
    return {};
}

bool loopback_host(const std::string& host) {
    const std::string name = lower(host);
    if (name == "localhost" || name == "::1") return true;
    // libcurl's parser writes an IPv4 address in its dotted form ("127.1" as 127.0.0.1).
    return name.rfind("127.", 0) == 0 && name.find_first_not_of("0123456789.") == std::string::npos;
}

std::string proxy_for_scheme(const std::string& list, const std::string& scheme) {
    std::vector<std::string> entries = split(list, "; \t\r\n");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string entry = entries[i];
        // A PAC answer: "PROXY host:port", "DIRECT" (then no proxy), "SOCKS …" (unusable).
        const std::string word = lower(entry);
        if (word == "direct") return {};
        if (word == "proxy" || word == "http" || word == "https" || word == "socks" || word == "socks4" ||
            word == "socks5") {
            if (i + 1 < entries.size() && (word == "proxy" || word == "http")) return "http://" + entries[i + 1];
            ++i;
            continue;
        }
        if (const auto equals = entry.find('='); equals != std::string::npos) {
            if (lower(entry.substr(0, equals)) != scheme) continue;
            entry = entry.substr(equals + 1);
        }
        if (entry.empty()) continue;
        // "http://host:port" as some write it; the proxy itself is always spoken to in HTTP.
        if (const auto colon = entry.find("://"); colon != std::string::npos) entry = entry.substr(colon + 3);
        return "http://" + entry;
    }
    return {};
}

bool bypassed(const std::string& host, const std::string& bypass_list) {
    if (loopback_host(host)) return true;
    for (const auto& entry : split(bypass_list, ";, \t\r\n")) {
        if (lower(entry) == "<local>") {
            if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
            continue;
        }
        // An entry may carry a scheme ("https://*.example"); the host is what is compared.
        std::string pattern = entry;
        if (const auto colon = pattern.find("://"); colon != std::string::npos) pattern = pattern.substr(colon + 3);
        if (wildcard_match(pattern, host)) return true;
    }
    return false;
}

ProxyRoute resolve_proxy(const std::string& setting, const std::string& url) {
    ProxyRoute route;
    const std::string word = lower(setting);
    if (word == "direct" || loopback_host(url_host(url))) return route;
    if (word != "system" && !setting.empty()) {
        route.proxy = setting;
        route.source = "settings";
        return route;
    }
    return system_proxy(url);
}

bool offers_user_credentials(const std::string& source) {
    return source == "settings" || source == "environment" || source == "static" || source == "auto-config";
}

std::string apply_proxy_options(CURL* h, const ProxyRoute& route) {
    if (route.from_environment) return set_proxy_auth(h, route);
    // An empty proxy switches off libcurl's own reading of the environment as well.
    if (curl_easy_setopt(h, CURLOPT_PROXY, route.proxy.c_str()) != CURLE_OK) return "CURLOPT_PROXY";
    if (route.proxy.empty() && curl_easy_setopt(h, CURLOPT_NOPROXY, "*") != CURLE_OK) return "CURLOPT_NOPROXY";
    return set_proxy_auth(h, route);
}

std::string proxy_without_credentials(const std::string& proxy) {
    const auto at = proxy.rfind('@');
    if (at == std::string::npos) return proxy;
    const auto scheme_end = proxy.find("://");
    const auto host_start = scheme_end == std::string::npos || scheme_end > at ? 0 : scheme_end + 3;
    return proxy.substr(0, host_start) + proxy.substr(at + 1);
}

std::string without_proxy_credentials(std::string text, const std::string& proxy) {
    if (proxy.find('@') == std::string::npos) return text;
    const std::string shown = proxy_without_credentials(proxy);
    for (auto at = text.find(proxy); at != std::string::npos; at = text.find(proxy, at + shown.size()))
        text.replace(at, proxy.size(), shown);
    return text;
}

bool proxy_answered(long connect_status, long status) {
    const bool connect_refused = connect_status != 0 && (connect_status < 200 || connect_status >= 300);
    return connect_refused || status == 407;
}

} // namespace orvane
