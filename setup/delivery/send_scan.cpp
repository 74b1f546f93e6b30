#include "setup/delivery/send_scan.h"

#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"

namespace orvane {

std::optional<nlohmann::ordered_json> send_scan(Delivery& delivery, const std::string& uid) {
    auto report = new_live_report(uid);  // a folder failure reaches the caller
    if (!report) return std::nullopt;
    delivery.write_ahead(*report);  // on disk before the request starts
    HttpSession one_off;  // the test scan: no kept connection
    const auto sent = delivery.send_live(*report, one_off);
    if (!sent) return std::nullopt;
    return sent->result;
}

} // namespace orvane
