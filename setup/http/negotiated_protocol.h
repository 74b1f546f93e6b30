#pragma once

// The HTTP version each new connection settled on (HTTP/2 through ALPN, or
// HTTP/1.1 where the service or the way to it offers no h2): logged once per
// connection and kept for the tray's status window.
#include <string>

namespace orvane {

// "HTTP/2", "HTTP/1.1", ... for libcurl's CURL_HTTP_VERSION_* value; "" for none.
std::string protocol_name(long curl_http_version);

// A transfer to `url` made a new connection that answered over `curl_http_version`:
// "http: connected to <origin> over <protocol>" in the log, and kept for its origin.
void note_connection(const std::string& url, long curl_http_version);

// The protocol of the latest connection to `url`'s origin; "" before the first one.
std::string negotiated_protocol(const std::string& url);

} // namespace orvane
