// The "system" proxy where there is no system-wide setting to ask: libcurl
// reads the environment itself; the route only names what it will find there.
#include "setup/http/proxy.h"

namespace orvane {

ProxyRoute system_proxy(const std::string& url) {
    ProxyRoute route;
    route.from_environment = true;
    route.source = "environment";
    route.proxy = environment_proxy(url);
    return route;
}

} // namespace orvane
