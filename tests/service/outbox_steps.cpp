// Every change of state an outbox row goes through, one after another, for a
// test that kills this program at each of them: a report delivered, one
// refused, one kept, then a round that delivers the kept one. APPDATA and
// config.json as the test set them; the service answers 200, 422, 503, then 200.
// Prints "ahead <uid>" once a report is written ahead.

#include "setup/delivery/delivery.h"
#include "setup/http/http_post.h"

#include <chrono>
#include <cstdio>

int main() {
    using namespace orvane;
    if (!init_http_client()) return 5;
    Delivery delivery;
    for (const char* uid : {"04:00:00:01", "04:00:00:02", "04:00:00:03"}) {
        auto report = new_live_report(uid);
        if (!report) return 2;
        delivery.write_ahead(*report);
        if (!report->outbox) return 3;
        std::printf("ahead %s\n", uid);
        std::fflush(stdout);
        HttpSession session;
        delivery.send_live(*report, session);
    }
    return delivery.deliver_round(std::chrono::hours(1)).delivered == 1 ? 0 : 4;
}
