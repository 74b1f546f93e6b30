/*
 * Checks a mailbox that keeps only the newest notice, and whose post() tells whether a take must
 * be asked for. One test replays fixed orders of posts and takes on a single thread; the other
 * lets a posting thread race a taking one. Both rest on the same rule: a post asks only when no
 * earlier notice is still waiting, so each ask is matched by one take.
 */
#include "setup/tray/notice_mailbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvane::Notice;
using orvane::NoticeMailbox;

Notice notice(const std::string& text) { return {"Kartica očitana", text}; }

// One step: a post of `text` (and whether it asks for a take), or a take and what it gives.
struct Step {
    enum { post, take } op;
    const char* text;  // post: the notice; take: what comes out, nullptr for nothing
    bool asks_for_take = false;
};

struct Interleaving {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<Step> steps;
};

class Mailbox : public ::testing::TestWithParam<Interleaving> {};

TEST_P(Mailbox, ShowsTheNewestAndAsksForOneTakeAtATime) {
    NoticeMailbox mailbox;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(index++));
        if (step.op == Step::post) {
            EXPECT_EQ(mailbox.post(notice(step.text)), step.asks_for_take);
        } else if (step.text) {
            EXPECT_EQ(mailbox.take(), std::optional(notice(step.text)));
        } else {
            EXPECT_EQ(mailbox.take(), std::nullopt);
        }
    }
}

// In OnlyTheNewestWaits, "a" asks for a take; "b" and "c" do not, as that take is still to come.
// It then gives "c", and the next one nothing.
INSTANTIATE_TEST_SUITE_P(
    Interleavings, Mailbox,
    ::testing::Values(
        Interleaving{"NothingPosted", {{Step::take, nullptr}}},
        Interleaving{"OnePostOneTake", {{Step::post, "a", true}, {Step::take, "a"}, {Step::take, nullptr}}},
        Interleaving{"OnlyTheNewestWaits",
                     {{Step::post, "a", true}, {Step::post, "b", false}, {Step::post, "c", false},
                      {Step::take, "c"}, {Step::take, nullptr}}},
        Interleaving{"APostAfterATakeAsksAgain",
                     {{Step::post, "a", true}, {Step::take, "a"}, {Step::post, "b", true}, {Step::take, "b"}}},
        Interleaving{"AnEmptyTakeChangesNothing",
                     {{Step::take, nullptr}, {Step::post, "a", true}, {Step::post, "b", false}, {Step::take, "b"}}},
        Interleaving{"ATakeBetweenPostsShowsEachRound",
                     {{Step::post, "a", true}, {Step::post, "b", false}, {Step::take, "b"},
                      {Step::post, "c", true}, {Step::post, "d", false}, {Step::take, "d"}, {Step::take, nullptr}}}),
    [](const ::testing::TestParamInfo<Interleaving>& interleaving) { return std::string(interleaving.param.name); });

// The worker posting as fast as it can while the GUI thread takes as asked:
// every asked-for take finds a notice, they come in order, and the last one
// posted is the last one shown.
TEST(MailboxAcrossThreads, EveryAskedForTakeFindsANoticeAndTheLastIsShown) {
    constexpr int kPosts = 20000;
    NoticeMailbox mailbox;
    std::mutex asked_mutex;
    std::condition_variable asked_changed;
    int asked = 0;
    bool posting_done = false;
    std::thread worker([&] {
        for (int i = 0; i < kPosts; ++i) {
            // A post that does not ask is covered by the take already asked for.
            if (!mailbox.post(notice(std::to_string(i)))) continue;
            std::lock_guard lock(asked_mutex);
            // Raised only after post() has returned, so the notice is in the mailbox before its
            // take can start.
            ++asked;
            asked_changed.notify_one();
        }
        std::lock_guard lock(asked_mutex);
        // Set under the lock, so the other thread cannot miss it between checking and going to
        // sleep.
        posting_done = true;
        asked_changed.notify_one();
    });
    std::vector<int> shown;
    bool every_take_found_one = true;
    for (;;) {
        {
            std::unique_lock lock(asked_mutex);
            asked_changed.wait(lock, [&] { return asked > 0 || posting_done; });
            // Leaves only when no ask is open, so takes still owed after the last post are made
            // first.
            if (asked == 0) break;
            --asked;
        }
        // Taken without asked_mutex held, so that takes really run against posts.
        if (auto taken = mailbox.take()) shown.push_back(std::stoi(taken->text));
        else every_take_found_one = false;
    }
    worker.join();
    EXPECT_TRUE(every_take_found_one);
    // Stops the test here, as back() on an empty vector is undefined.
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    // is_sorted lets equal neighbours pass; ruling them out shows that no notice came twice. Gaps
    // are fine: 0, 7, 19999 would pass.
    EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
    EXPECT_EQ(shown.back(), kPosts - 1);
    EXPECT_EQ(mailbox.take(), std::nullopt);
}

} // namespace
