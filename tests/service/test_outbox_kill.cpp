// A kill -9 at each change of state of an outbox row: strace kills the helper
// (outbox_steps) at its Nth fdatasync, which is inside the Nth commit, for
// N = 1, 2, ... until it runs to the end. After each kill the next start
// delivers what was left: nothing written ahead is lost, and at most the one
// report in flight at the kill is sent twice. And what a kill cannot show
// (the OS cache outlives the process, not a power cut): each report is synced
// to disk before it counts as written ahead (strace of outbox_ahead).

#include "setup/delivery/delivery.h"
#include "setup/settings/settings.h"
#include "tests/support/child_process.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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
        Delivery next_start;
        next_start.deliver_round(1h);
        EXPECT_EQ(next_start.outbox()->bodies(), std::vector<std::string>{});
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

// What a write-ahead promises holds only once it is on the disk, not in the
// OS cache: before the helper says a report is written ahead, the database,
// its WAL or its journal was synced since the one before.
TEST(OutboxDurability, EachReportIsSyncedToDiskBeforeItCountsAsWrittenAhead) {
    if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strace";
    for (const char* journal : {"wal", "rollback"}) {
        SCOPED_TRACE(journal);
        TempAppData appdata;
        const std::string trace = (appdata.root() / "syscalls").string();
        ChildProcess helper({"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,write", OUTBOX_AHEAD,
                             journal},
                            traced_options());
        const auto out = helper.read_to_end(30s);
        const auto exit = helper.wait(10s);
        ASSERT_TRUE(out && exit);
        ASSERT_TRUE(exit->exited && exit->code == 0) << *out << helper.stderr_text();
        ASSERT_EQ(*out, "open\nahead 1\nahead 2\nahead 3\n");

        std::ifstream lines(trace);
        std::vector<std::string> said;  // each "ahead" line, with whether a sync came before it
        bool synced = false, open = false;
        for (std::string line; std::getline(lines, line);) {
            const bool sync = line.find("sync(") != std::string::npos && line.find("outbox.db") != std::string::npos &&
                              line.find(") = 0") != std::string::npos;
            if (sync) synced = true;
            if (line.find(R"("open\n")") != std::string::npos) open = true, synced = false;
            const auto ahead = line.find(R"("ahead )");
            if (open && ahead != std::string::npos) {
                said.push_back(line.substr(ahead + 1, 7) + (synced ? " synced" : " not synced"));
                synced = false;
            }
        }
        EXPECT_EQ(said, (std::vector<std::string>{"ahead 1 synced", "ahead 2 synced", "ahead 3 synced"}));
    }
}

} // namespace
} // namespace orvane
