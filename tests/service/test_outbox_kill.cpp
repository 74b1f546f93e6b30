// A kill -9 at each change of state of an outbox row: strace kills the helper
// (outbox_steps) at its Nth fdatasync, which is inside the Nth commit, for
// N = 1, 2, ... until it runs to the end. After each kill the next start
// delivers what was left: nothing written ahead is lost, and at most the one
// report in flight at the kill is sent twice.

#include "setup/service/delivery.h"
#include "setup/service/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::ChildProcess;
using test::SubstituteService;
using test::TempAppData;

std::string uid_of(const std::string& body) {
    const auto at = body.find(R"("uid": ")");
    return at == std::string::npos ? "" : body.substr(at + 8, 11);
}

// LeakSanitizer cannot run under ptrace: off in the traced helper of a sanitizer build.
test::ChildOptions traced_options() {
    test::ChildOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
    return options;
}

TEST(OutboxKill, AKillAtEachChangeOfStateLosesNothingAndSendsAgainAtMostTheOneInFlight) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    bool ran_through = false;
    for (int n = 1; n <= 60 && !ran_through; ++n) {
        SCOPED_TRACE("killed at fdatasync " + std::to_string(n));
        TempAppData appdata;
        SubstituteService service;
        service.push(Answer::reply(200, R"({"employee": "Ana"})"));
        service.push(Answer::reply(422, "{}"));
        service.push(Answer::reply(503, ""));
        service.set_default(Answer::reply(200, "{}"));
        save_config(Settings{{"api_url", service.base_url()}, {"device_id", "dev-1"}});
        ChildProcess helper({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
                             "inject=fdatasync:signal=KILL:when=" + std::to_string(n), OUTBOX_STEPS},
                            traced_options());
        const auto out = helper.read_to_end(30s);
        const auto exit = helper.wait(10s);
        ASSERT_TRUE(out && exit);
        ran_through = exit->exited && exit->code == 0;

        // The next start, against a service that takes everything.
        SubstituteService after;
        save_config(Settings{{"api_url", after.base_url()}, {"device_id", "dev-1"}});
        deliver_round(1h);
        EXPECT_EQ(current_outbox()->bodies(), std::vector<std::string>{});
        std::map<std::string, int> sent;
        for (const auto* s : {&service, &after})
            for (const auto& r : s->requests()) ++sent[uid_of(r.body)];
        std::istringstream lines(*out);
        for (std::string word, uid; lines >> word >> uid;)
            EXPECT_GE(sent[uid], 1) << uid << " was written ahead and never sent";
        int again = 0;
        for (const auto& [uid, count] : sent) again += count - 1;
        EXPECT_LE(again, 1) << "sent again: more than the one in flight";
    }
    EXPECT_TRUE(ran_through) << "the helper never ran to its end";
}

} // namespace
} // namespace orvane
