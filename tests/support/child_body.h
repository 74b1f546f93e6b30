#pragma once

// A test body run in a forked child process (a fresh mount namespace, another
// user id, ...), so that nothing it changes reaches the test process. POSIX only.

#include <functional>
#include <string>
#include <sys/types.h>

namespace orvane::test {

// Runs `body` in a child process and returns its text: "" when all went as
// expected, else what went wrong (an exception's text included).
std::string run_in_child(const std::function<std::string()>& body);

// Why another user id cannot be had here ("" when it can: root).
std::string other_user_unavailable();

// Runs `body` in a child process as user and group `uid` (no supplementary
// groups), with the file-creation mask 022; returns as run_in_child does.
std::string run_as_user(uid_t uid, const std::function<std::string()>& body);

// A child started as run_as_user starts one, and waited for later: for a
// peer that runs beside the test body without a thread in the test process
// (a fork while another thread allocates can leave the child a held
// allocator lock, as under ASan).
class ChildAsUser {
public:
    ChildAsUser(uid_t uid, const std::function<std::string()>& body);
    ChildAsUser(const ChildAsUser&) = delete;
    ChildAsUser& operator=(const ChildAsUser&) = delete;
    ~ChildAsUser() { wait(); }
    // Its text, as run_in_child returns it; once.
    std::string wait();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    std::string result_;
};

// User ids no account uses, for the victim and another local user.
inline constexpr uid_t kVictimUid = 4343;
inline constexpr uid_t kOtherUid = 4242;

} // namespace orvane::test
