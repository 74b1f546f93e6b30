#pragma once

// Which proxy the HTTP client goes through, from the `proxy` setting:
// "system" (also when absent) is the user's system proxy (on Windows the
// Internet settings through WinHTTP, elsewhere libcurl's reading of the
// environment), "direct" is none, anything else the address of the proxy.
// No Qt, no libcurl in this header.

#include <string>

typedef void CURL;

namespace orvane {

struct ProxyRoute {
    // The proxy's address ("http://host:port"); empty for a direct connection.
    std::string proxy;
    // Left to libcurl's reading of http_proxy, https_proxy, all_proxy and
    // no_proxy (POSIX with the "system" setting); `proxy` is then what they
    // name for the address, as far as the status window is concerned.
    bool from_environment = false;
    // Who chose the proxy: "settings" (the user's or the policy's proxy
    // setting), or the system's answer: "environment", "static",
    // "auto-config", "auto-detect"; "" when none was asked.
    std::string source;
};

// The route for `url` under `setting`. Loopback (127.0.0.0/8, ::1,
// localhost) is always direct, whatever the setting, as browsers and
// WinHTTP's <local> take it: no proxy answers in the name of a service on
// this machine.
ProxyRoute resolve_proxy(const std::string& setting, const std::string& url);

// True when the logged-on user's own credentials (Negotiate, NTLM) may be
// offered to a proxy of this source: one IT or the user configured (the
// settings', the policy's, the environment's, the system's static proxy or
// its auto-config script), never one that WPAD's discovery alone found,
// which anyone on the local network can answer.
bool offers_user_credentials(const std::string& source);

// Sets the route's options on a request: the proxy or none, and proxy
// authentication with the logged-on user's own credentials where
// offers_user_credentials. Returns the name of an option libcurl refused,
// "" when all were taken.
std::string apply_proxy_options(CURL* handle, const ProxyRoute& route);

// A proxy's address as it may be shown and logged: nothing up to its last
// '@' (a password may hold '/' and '@' too).
std::string proxy_without_credentials(const std::string& proxy);
// `text` (an error libcurl wrote) with `proxy` in it shown as proxy_without_credentials.
std::string without_proxy_credentials(std::string text, const std::string& proxy);

// True when an answer is the proxy's own rather than the service's: a
// CONNECT answered other than 2xx, or a 407 (only a proxy asks for its
// credentials). Such an answer never means the service refused a report.
bool proxy_answered(long connect_status, long status);

// --- the system's proxy lists, read the way Windows reads them (portable, so
// that they are tested everywhere) ---

// The proxy for `scheme` ("http" or "https") in a WinHTTP/Internet settings
// list: "host:port", "http=host:port;https=host:port", several entries
// separated by ';' or white space (the first that fits wins; an entry
// without "scheme=" fits all, "socks=" none). As "http://host:port"; "" when
// none fits. A PAC answer's "PROXY host:port; DIRECT" is read too.
std::string proxy_for_scheme(const std::string& list, const std::string& scheme);
// True when `host` is in a bypass list (ProxyOverride): entries separated by
// ';', ',' or white space, '*' as wildcard, case-insensitive; "<local>" for a
// name without a dot. Loopback is always bypassed, as Windows does.
bool bypassed(const std::string& host, const std::string& bypass_list);
// 127.0.0.0/8, ::1 or localhost (a host as url_host gives it).
bool loopback_host(const std::string& host);
// The host of a URL, without brackets, port or user ("" when none): the one
// reading of a host, for the proxy's choice and the certificate's name alike.
std::string url_host(const std::string& url);
// A host as libcurl writes it, an IPv6 address without its brackets ("[::1]"
// as "::1"; "[]" as "", no host).
std::string unbracketed_host(const std::string& host);
// "scheme://host:port/" of a URL, the port spelt out ("" without a host): one
// system proxy look-up serves every path of a service.
std::string url_origin(const std::string& url);
// The scheme of a URL in lower case ("https" when it has none, as the client sends it).
std::string url_scheme(const std::string& url);
// The proxy libcurl takes from the environment for `url` (http_proxy in lower
// case only, https_proxy, all_proxy, no_proxy); "" for none.
std::string environment_proxy(const std::string& url);

// The user's system proxy for `url`, the "system" setting: on Windows the
// Internet settings through WinHTTP (proxy_windows.cpp), elsewhere left to
// libcurl's reading of the environment (proxy_system_posix.cpp).
ProxyRoute system_proxy(const std::string& url);

} // namespace orvane
