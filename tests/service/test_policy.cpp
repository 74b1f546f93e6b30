// The machine policy under the user's settings: defaults, locks, files that
// cannot be used, and a Save that keeps the policy out of the user's file.
#include "setup/settings/policy.h"
#include "setup/settings/settings.h"

#ifndef _WIN32
#include "tests/support/log_capture.h"
#include "tests/support/machine_policy.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::MachinePolicy;
using test::TempAppData;

// Stands for "no such file" in the case tables. An empty string is something else: the loops test
// the pointer, so "" still writes a policy file, one with nothing in it.
constexpr const char* kNoFile = nullptr;

// Fixture of the policy tests. The files a test creates belong to the user it runs as, and several
// cases hand them to another uid, so both the accepted and the refused cases need root.
class Policies : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so without root the tests show as
        // skipped and not as failed.
        if (::geteuid() != 0) GTEST_SKIP() << "the policy must be root's: run as root";
    }
};

// Each case writes the two files it names, loads once, and compares three members of the merged
// result. No member is locked unless the policy lists it under "locked".
TEST_F(Policies, PolicyMembersUnderAndOverTheUsersSettings) {
    struct Case {
        const char* what;
        const char* policy;  // nullptr: no policy file
        const char* user;    // nullptr: no config.json
        std::string api_url, location;
        // Empty means the member must be absent from the loaded settings; a proxy of "" would fail
        // the comparison.
        std::optional<std::string> proxy;
    };
    // In the lock without a value, the policy names location as locked but gives none, so the
    // user's "Ulaz" stays, and the 7 in the list is passed over. The last three policies are
    // unusable as a whole: nothing of them is merged and the user's api_url stands alone, with
    // location reading as "".
    const Case cases[] = {
        {"no policy", kNoFile, R"({"api_url": "https://own", "location": "Ulaz"})", "https://own", "Ulaz", {}},
        {"policy fills a first start", R"({"api_url": "https://it", "location": "Skladište", "proxy": "direct"})",
         kNoFile, "https://it", "Skladište", "direct"},
        {"the user's own values win", R"({"api_url": "https://it", "location": "Skladište"})",
         R"({"api_url": "https://own"})", "https://own", "Skladište", {}},
        {"a user's value of another type counts as none", R"({"api_url": "https://it"})",
         R"({"api_url": 5, "location": "Ulaz"})", "https://it", "Ulaz", {}},
        {"a locked member wins", R"({"api_url": "https://it", "location": "Skladište", "locked": ["api_url"]})",
         R"({"api_url": "https://own", "location": "Ulaz"})", "https://it", "Ulaz", {}},
        {"a lock without a value locks nothing", R"({"api_url": "https://it", "locked": ["location", 7]})",
         R"({"location": "Ulaz"})", "https://it", "Ulaz", {}},
        {"policy members of another type are left out", R"({"api_url": ["https://it"], "location": null})",
         R"({"api_url": "https://own", "location": "Ulaz"})", "https://own", "Ulaz", {}},
        {"not JSON", "{\"api_url\": \"https://it\"", R"({"api_url": "https://own"})", "https://own", "", {}},
        {"not an object", R"(["api_url", "https://it"])", R"({"api_url": "https://own"})", "https://own", "", {}},
        {"empty", "", R"({"api_url": "https://own"})", "https://own", "", {}},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so that a null in the table really means no file and nothing of
        // the case before is read.
        MachinePolicy policy;
        TempAppData appdata;
        if (c.policy) policy.write(c.policy);
        if (c.user) appdata.write_config(c.user);
        const Settings settings = load_config();
        // The fallback text turns a missing api_url into a readable mismatch; no case expects
        // "(none)".
        EXPECT_EQ(api_url_setting(settings).value_or("(none)"), c.api_url) << c.what;
        EXPECT_EQ(location_setting(settings), c.location) << c.what;
        EXPECT_EQ(text_member(settings, "proxy"), c.proxy) << c.what;
    }
}

// reader_feedback is the one member that is true or false, not text.
TEST_F(Policies, ReaderFeedbackIsAFlagUnderAndOverTheUsersSettings) {
    struct Case {
        const char* what;
        const char* policy;
        const char* user;
        bool feedback;
        const char* saved;  // config.json after a save of what was loaded, compact
    };
    // What counts and what is saved can differ. The user's text "no" is ignored when the flag is
    // read, yet stays in config.json; a locked false wins while the user's true remains in the
    // file. In the last case the policy's "false" is text, so there is no value to lock and the
    // flag falls back to true.
    const Case cases[] = {
        {"on by default", kNoFile, "{}", true, "{}"},
        {"the user's false", kNoFile, R"({"reader_feedback": false})", false, R"({"reader_feedback":false})"},
        {"the policy's false", R"({"reader_feedback": false})", "{}", false, "{}"},
        {"the user's own value wins", R"({"reader_feedback": false})", R"({"reader_feedback": true})", true,
         R"({"reader_feedback":true})"},
        {"a user's text counts as none", R"({"reader_feedback": false})", R"({"reader_feedback": "no"})", false,
         R"({"reader_feedback":"no"})"},
        {"a locked false wins", R"({"reader_feedback": false, "locked": ["reader_feedback"]})",
         R"({"reader_feedback": true})", false, R"({"reader_feedback":true})"},
        {"a policy's text is left out", R"({"reader_feedback": "false", "locked": ["reader_feedback"]})", "{}", true,
         "{}"},
    };
    for (const auto& c : cases) {
        MachinePolicy policy;
        TempAppData appdata;
        if (c.policy) policy.write(c.policy);
        // Needs no null check as in the test above: each case here has a user file, "{}" where the
        // user set nothing.
        appdata.write_config(c.user);
        const Settings settings = load_config();
        EXPECT_EQ(reader_feedback_setting(settings), c.feedback) << c.what;
        save_config(settings);
        // Empties the policy before the reload, so the dump shows config.json alone. With the
        // policy's false still in place, the reload would merge it in again, and "{}" could not be
        // told from a file the false had leaked into.
        policy.write("{}");
        EXPECT_EQ(load_config().dump(), c.saved) << c.what;
    }
}

// With no config.json, the policy's members are laid over the full set of defaults instead of
// replacing it. Comparing the dumps also catches a member too many or one that was dropped.
TEST_F(Policies, AFirstStartKeepsTheOtherDefaults) {
    MachinePolicy policy;
    TempAppData appdata;
    policy.write(R"({"api_url": "https://it", "device_name": "*"})");
    Settings expected = default_settings();
    expected["api_url"] = "https://it";
    expected["device_name"] = "*";
    EXPECT_EQ(load_config().dump(), expected.dump());
}

TEST_F(Policies, ALockedMemberIsLockedOnlyWhenThePolicyGivesIt) {
    MachinePolicy policy;
    // Lists proxy twice and location without a value: the result must hold proxy once and location
    // not at all.
    policy.write(R"({"api_url": "https://it", "proxy": "direct", "locked": ["proxy", "location", "proxy"]})");
    EXPECT_EQ(locked_settings(), std::vector<std::string>{"proxy"});
}

// Whoever could write the policy could point every till at their own server.
TEST_F(Policies, APolicyAnotherUserCouldHaveWrittenIsIgnoredWithAWarning) {
    struct Case {
        const char* what;
        // A plain function pointer, which a lambda without captures converts to. It returns void,
        // as ASSERT_EQ requires; a failed assertion inside leaves only the lambda, and the test
        // goes on.
        void (*spoil)(const MachinePolicy&);
    };
    // Each case breaks one condition and leaves the rest in order. 0646 lets others write, 0664
    // the group, and 0757 opens the folder while the file itself stays as it was.
    const Case cases[] = {
        {"file writable by others", [](const MachinePolicy& p) { ::chmod(p.file().c_str(), 0646); }},
        {"file writable by the group", [](const MachinePolicy& p) { ::chmod(p.file().c_str(), 0664); }},
        {"file owned by a user", [](const MachinePolicy& p) { ASSERT_EQ(::chown(p.file().c_str(), 65534, 0), 0); }},
        {"folder writable by others", [](const MachinePolicy& p) { ::chmod(p.folder().c_str(), 0757); }},
        {"folder owned by a user", [](const MachinePolicy& p) { ASSERT_EQ(::chown(p.folder().c_str(), 65534, 0), 0); }},
        {"a link to a user's file", [](const MachinePolicy& p) {
             // The link is created by root and so is root's own; only the file it leads to belongs
             // to another user. This shows that the target is checked as well as the link.
             fs::rename(p.file(), p.folder() / "real.json");
             ASSERT_EQ(::chown((p.folder() / "real.json").c_str(), 65534, 0), 0);
             fs::create_symlink(p.folder() / "real.json", p.file());
         }},
    };
    for (const auto& c : cases) {
        MachinePolicy policy;
        TempAppData appdata;
        policy.write(R"({"api_url": "https://planted", "locked": ["api_url"]})");
        appdata.write_config(R"({"api_url": "https://own"})");
        // Comes after the write, since it changes the file already there, and before the capture,
        // so that the log holds only what the two loads say.
        c.spoil(policy);
        LogCapture log;
        EXPECT_EQ(api_url_setting(load_config()), "https://own") << c.what;
        EXPECT_EQ(api_url_setting(load_config()), "https://own") << c.what;
        const std::string text = log.text();
        // rfind with position 0 can match only at the start, so this asks whether the log begins
        // with the prefix.
        EXPECT_EQ(text.rfind("warning policy: ", 0), 0u) << c.what << ": " << text;
        // Loaded for every report: said once, not at each load.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.what << ": " << text;
    }
}

// A link at `at` to `target`, owned by `owner`.
void link_as(const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    // lchown changes the link itself, where chown would follow it and change the owner of the
    // target. A throw ends the whole test; a fatal assertion here would return only to the caller,
    // which would go on with a link of the wrong owner.
    if (::lchown(at.c_str(), owner, 0) != 0) throw std::runtime_error("lchown " + at.string());
}

// `folder`/shared with `mode`.
fs::path shared_folder(const fs::path& folder, mode_t mode) {
    // The folder's mode at creation is cut by the umask, so the wanted bits, sticky bit included,
    // are set by a chmod afterwards.
    fs::create_directory(folder / "shared");
    ::chmod((folder / "shared").c_str(), mode);
    return folder / "shared";
}

// The policy path resolved link by link: a link is IT's only when root owns
// it and it lies in a folder only root may write. The kernel follows a link
// another user planted in a sticky folder (/tmp) unless
// fs.protected_symlinks is set, and it was honoured when it led to a file of root's.
TEST_F(Policies, LinksOnTheWayAreRootsInFoldersOnlyRootMayWrite) {
    struct Case {
        const char* what;
        // Builds the tree under the policy's folder (root's, 0755) beside
        // site.json, IT's policy; gives the path the program is to read.
        fs::path (*build)(const fs::path& folder);
        bool honoured;
        // A part of the expected warning that names the folder or link at fault, so a case refused
        // for some other reason fails.
        const char* why;  // in the warning when it is not
    };
    // The sticky bit earns no exception: in 01777 and 01775 folders even root's own link is
    // refused, because the folder is writable by more than root. The two honoured cases show that
    // links as such are allowed, relative and absolute ones, and one link leading to another.
    const Case cases[] = {
        {"a user's link in a sticky folder all may write",
         [](const fs::path& f) {
             link_as(f / "site.json", shared_folder(f, 01777) / "policy.json", 65534);
             return f / "shared" / "policy.json";
         },
         false, "shared: folder writable by group or others"},
        {"root's link in a sticky folder all may write",
         [](const fs::path& f) {
             link_as(f / "site.json", shared_folder(f, 01777) / "policy.json", 0);
             return f / "shared" / "policy.json";
         },
         false, "shared: folder writable by group or others"},
        {"root's link in a sticky folder the group may write",
         [](const fs::path& f) {
             link_as(f / "site.json", shared_folder(f, 01775) / "policy.json", 0);
             return f / "shared" / "policy.json";
         },
         false, "shared: folder writable by group or others"},
        {"a link to root's folder through a sticky one all may write",
         [](const fs::path& f) {
             // Here the first link, the inner folder and the file are all root's. Only the folder
             // passed on the way, shared, is open to others, so a check of the two ends alone
             // would miss it.
             shared_folder(f, 01777);
             fs::create_directory(f / "shared" / "orvane");
             fs::copy_file(f / "site.json", f / "shared" / "orvane" / "policy.json");
             link_as(f / "shared" / "orvane", f / "orvane", 0);
             return f / "orvane" / "policy.json";
         },
         false, "shared: folder writable by group or others"},
        {"a final link a user owns, in root's folder",
         [](const fs::path& f) {
             // A relative target is resolved from the folder the link lies in. That folder is
             // root's, which leaves the link's owner as the only ground for refusal.
             link_as("site.json", f / "policy.json", 65534);
             return f / "policy.json";
         },
         false, "policy.json: link owned by uid 65534, not root"},
        {"root's link to root's file", [](const fs::path& f) {
             link_as("site.json", f / "policy.json", 0);
             return f / "policy.json";
         },
         true, ""},
        {"root's links to a folder and back up", [](const fs::path& f) {
             fs::create_directory(f / "real");
             link_as("../site.json", f / "real" / "policy.json", 0);
             link_as(f / "real", f / "etc", 0);
             return f / "etc" / "policy.json";
         },
         true, ""},
    };
    for (const auto& c : cases) {
        MachinePolicy policy;
        TempAppData appdata;
        policy.write(R"({"api_url": "https://it", "locked": ["api_url"]})");
        // Moves the written policy aside, so that it is reached only through what build makes of
        // it; the path build returns is then set as the one to read.
        fs::rename(policy.file(), policy.folder() / "site.json");
        appdata.write_config(R"({"api_url": "https://own"})");
        set_policy_path_for_tests(c.build(policy.folder()));
        LogCapture log;
        // The lock makes the two outcomes differ. Without it the user's api_url would win over an
        // honoured policy too, and the value would say nothing.
        EXPECT_EQ(api_url_setting(load_config()), c.honoured ? "https://it" : "https://own") << c.what;
        const std::string text = log.text();
        if (c.honoured) {
            EXPECT_EQ(text, "") << c.what;
        } else {
            EXPECT_EQ(text.rfind("warning policy: ", 0), 0u) << c.what << ": " << text;
            EXPECT_NE(text.find(c.why), std::string::npos) << c.what << ": " << text;
        }
    }
}

// The first two loads meet the same broken text and give one line. The good policy loads in
// between, and then "[]", valid JSON but no object, gives the second line: two in all.
TEST_F(Policies, ABrokenPolicyIsLoggedOnceAndAgainOnlyAfterItWasFixed) {
    MachinePolicy policy;
    TempAppData appdata;
    policy.write("{ not json");
    LogCapture log;
    load_config();
    load_config();
    policy.write(R"({"api_url": "https://it"})");
    EXPECT_EQ(api_url_setting(load_config()), "https://it");
    policy.write("[]");
    load_config();
    const std::string text = log.text();
    EXPECT_EQ(text.rfind("error policy: ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    // The prefix right after a line break shows that the second line is a policy error too, and
    // not some other message.
    EXPECT_NE(text.find("\nerror policy: "), std::string::npos) << text;
}

// The user's file stays the user's: a Save (or a registration, which saves
// what it loaded) writes back no policy value.
TEST_F(Policies, SavingTheEffectiveSettingsWritesNoPolicyValueIntoTheUsersFile) {
    struct Case {
        const char* what;
        const char* policy;
        const char* user;
        void (*edit)(Settings&);
        const char* file;  // config.json afterwards, compact
    };
    const Case cases[] = {
        {"defaults stay out", R"({"api_url": "https://it", "location": "Skladište", "device_name": "*"})",
         R"({"device_id": ""})", [](Settings& s) { s["device_id"] = "dev-9"; }, R"({"device_id":"dev-9"})"},
        {"a first start's save", R"({"api_url": "https://it"})", kNoFile, [](Settings&) {},
         R"({"device_id":"","location":"","auto_start":true,"silent_mode":false})"},
        {"a value the user changed is the user's",
         R"({"api_url": "https://it"})", R"({"location": "Ulaz"})",
         [](Settings& s) { s["api_url"] = "https://own"; }, R"({"location":"Ulaz","api_url":"https://own"})"},
        {"a locked member keeps the user's own value",
         R"({"api_url": "https://it", "locked": ["api_url"]})", R"({"api_url": "https://own", "location": "Ulaz"})",
         [](Settings& s) { s["location"] = "Izlaz"; }, R"({"api_url":"https://own","location":"Izlaz"})"},
        {"a locked member the user never had stays out",
         R"({"location": "Skladište", "locked": ["location"]})", R"({"api_url": "https://own"})",
         [](Settings& s) { s["location"] = "tried anyway"; }, R"({"api_url":"https://own"})"},
    };
    for (const auto& c : cases) {
        MachinePolicy policy;
        TempAppData appdata;
        policy.write(c.policy);
        if (c.user) appdata.write_config(c.user);
        Settings settings = load_config();
        c.edit(settings);
        // The policy must still be in place here: save_config is handed only the merged settings,
        // in which a policy value looks like any other. It is emptied only afterwards, so that the
        // reload shows what the file itself holds.
        save_config(settings);
        policy.write("{}");
        EXPECT_EQ(load_config().dump(), c.file) << c.what;
    }
}

} // namespace
} // namespace orvane
#endif
