/*
 * Checks which folder the settings live in, the exact text a save writes and what a load gives
 * back. Every case works in its own TempAppData scratch folder: it saves an object or plants raw
 * text as config.json, then compares the file's bytes and the loaded object's dump. The cases that
 * change the working directory or the environment put both back, since the whole test process
 * shares them. The last case runs saves and loads side by side from two threads.
 */
#include "nfc_reader/common/platform.h"
#include "setup/settings/build_options.h"
#include "setup/settings/settings.h"
#include "tests/support/temp_appdata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <filesystem>
#include <thread>

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::TempAppData;

// The s suffix turns the first joined literals into a std::string, so that + can append the URL.
// The text ends at the closing brace, with no line break after it.
const std::string kDefaultFile =
    "{\n"
    "  \"api_url\": \""s + kDefaultApiUrl + "\",\n"
    "  \"device_id\": \"\",\n"
    "  \"location\": \"\",\n"
    "  \"auto_start\": true,\n"
    "  \"silent_mode\": false\n"
    "}";

// The file's text for `text` written with LF: its lines end in the platform's line break.
std::string in_file(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += line_break();
        else out += c;
    }
    return out;
}

TEST(SettingsStore, FirstStartCreatesTheFolderWritesNothingAndGivesTheDefaults) {
    TempAppData appdata;
    // Without this check the test for the folder below could pass although load_config created
    // nothing.
    ASSERT_FALSE(fs::exists(appdata.folder()));
    Settings settings = load_config();
    EXPECT_TRUE(fs::is_directory(appdata.folder()));
    EXPECT_TRUE(fs::is_empty(appdata.folder()));
    EXPECT_EQ(settings.dump(), default_settings().dump());  // dump compares member order too
}

#ifdef _WIN32
// Never the working directory (it was .\Orvane there): whoever owns that
// could plant the settings. SettingsOnWindows names the folder taken instead.
TEST(SettingsStore, WithoutAppdataTheWorkingDirectoryIsNotUsed) {
    TempAppData appdata;
    // Taken before the change below and restored before the checks, so that a failing check cannot
    // leave later tests in the scratch folder.
    const fs::path before = fs::current_path();
    appdata.unset();
    fs::current_path(appdata.root());
    const fs::path folder = settings_folder();
    fs::current_path(before);
    EXPECT_TRUE(folder.is_absolute()) << folder.string();
    EXPECT_NE(fs::weakly_canonical(folder).parent_path(), fs::weakly_canonical(appdata.root())) << folder.string();
}
#else
// A variable of the environment set (or unset, for nullptr) while it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // Copied into a string, because the pointer from getenv may become invalid once the
        // variable is set again. An empty optional means the variable was unset, which differs
        // from being set to "".
        if (const char* old = std::getenv(name)) previous_ = old;
        set(value);
    }
    ~ScopedVariable() { set(previous_ ? previous_->c_str() : nullptr); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    void set(const char* value) const {
        if (value) setenv(name_, value, 1);
        else unsetenv(name_);
    }
    // Not a copy: the name must outlive this object, as the string literals used below do.
    const char* name_;
    std::optional<std::string> previous_;
};

// Without APPDATA: the XDG folder, else ~/.config; never the working
// directory, which another user may own.
TEST(SettingsStore, WithoutAppdataTheFolderIsTheUsersConfigFolder) {
    // nullptr leaves a variable unset, while "" sets it to nothing. Paths in `expected` are
    // relative to the scratch root.
    struct Case { const char* appdata; const char* xdg; const char* expected; };
    const Case cases[] = {
        {"", "XDG", "XDG/Orvane"},
        {nullptr, "XDG", "XDG/Orvane"},
        {nullptr, nullptr, "home/.config/Orvane"},
        {nullptr, "", "home/.config/Orvane"},
        {nullptr, "relative/xdg", "home/.config/Orvane"},  // not absolute: ignored, as the standard says
        {".", "XDG", "XDG/Orvane"},                        // a relative APPDATA is the working directory again
        {"relative/appdata", nullptr, "home/.config/Orvane"},
    };
    for (const auto& c : cases) {
        // A fresh root for each case, so that a config.json saved by an earlier case cannot
        // satisfy a later one.
        TempAppData scratch;
        const fs::path root = scratch.root();
        const fs::path before = fs::current_path();
        // An empty folder serves as the working directory: anything saved through a relative path
        // would land here and fail the is_empty check at the end.
        fs::create_directory(root / "cwd");
        fs::current_path(root / "cwd");
        {
            ScopedVariable appdata("APPDATA", c.appdata);
            ScopedVariable home("HOME", (root / "home").c_str());
            // A value starting with X becomes an absolute path under the root; "relative/xdg" and
            // "" go in as they stand. For nullptr the string is unused, as the next line tests
            // c.xdg again.
            const std::string xdg = c.xdg && *c.xdg == 'X' ? (root / c.xdg).string() : (c.xdg ? c.xdg : "");
            ScopedVariable config("XDG_CONFIG_HOME", c.xdg ? xdg.c_str() : nullptr);
            EXPECT_EQ(settings_folder(), root / c.expected) << c.expected;
            // Must run while the three variables are still set, because save_config is given no
            // path and finds the folder from the environment.
            save_config(Settings{{"device_id", "here"}});
        }
        fs::current_path(before);
        EXPECT_EQ(scratch.read(root / c.expected / "config.json"), in_file("{\n  \"device_id\": \"here\"\n}"));
        EXPECT_TRUE(fs::is_empty(root / "cwd")) << c.expected;
    }
}
#endif

TEST(SettingsStore, FileFormatByteForByte) {
    TempAppData appdata;
    struct Case { Settings settings; std::string file; };
    const Case cases[] = {
        {default_settings(), kDefaultFile},
        {Settings::object(), "{}"},
        {Settings{{"location", "Zagreb \u2013 ulaz"}, {"extra", {{"list", {1, "\xc5\xbe"}}}}},
         "{\n  \"location\": \"Zagreb \\u2013 ulaz\",\n  \"extra\": {\n    \"list\": [\n      1,\n"
         "      \"\\u017e\"\n    ]\n  }\n}"},
    };
    for (const auto& c : cases) {
        // Each save replaces the file of the case before, and the load after it must give back the
        // same members in the same order.
        save_config(c.settings);
        EXPECT_EQ(appdata.read(appdata.config()), in_file(c.file));
        EXPECT_EQ(load_config().dump(), c.settings.dump());
    }
}

TEST(SettingsStore, UnknownMembersAndOrderSurviveLoadAndSave) {
    TempAppData appdata;
    // api_url holds a number here on purpose: a member of an unexpected type is kept as it is and
    // does not make the file unusable.
    appdata.write_config(R"({"zeta": 1, "device_id": "dev-7", "custom": {"a": [true]}, "api_url": 5})");
    Settings settings = load_config();
    EXPECT_EQ(settings.dump(), R"({"zeta":1,"device_id":"dev-7","custom":{"a":[true]},"api_url":5})");
    EXPECT_FALSE(settings.contains("location"));  // missing members are not filled in
    // A new member goes to the end, behind those that came from the file.
    settings["location"] = "Split";
    save_config(settings);
    EXPECT_EQ(load_config().dump(),
              R"({"zeta":1,"device_id":"dev-7","custom":{"a":[true]},"api_url":5,"location":"Split"})");
}

TEST(SettingsStore, EveryUnusableFileGivesTheDefaultsAndIsLeftAlone) {
    // Valid JSON that is not an object, such as null or 42, counts as unusable too. The s suffix
    // on the bytes with a NUL keeps all 5 of them; a plain literal would be cut to 3.
    const std::string cases[] = {
        "", "   ", "[1, 2]", "null", "\"text\"", "42", R"({"device_id": "x")", "{'device_id': 'x'}",
        "\xff\xfe{\x00}"s,
#ifndef _WIN32
        "{\"location\": \"\xc8 not utf-8\"}",  // Windows reads it in the ANSI code page
#endif
    };
    for (const auto& text : cases) {
        TempAppData appdata;
        appdata.write_config(text);
        EXPECT_EQ(load_config().dump(), default_settings().dump()) << "file: " << text;
        EXPECT_EQ(appdata.read(appdata.config()), text);
    }
}

TEST(SettingsStore, TwoSavesLeaveTheSecondObjectAndNoTemporaryFile) {
    TempAppData appdata;
    // The first object is the longer one, so writing the second over it in place without
    // truncating would leave a visible tail.
    save_config(Settings{{"device_id", "first"}, {"location", "a much longer location than the second"}});
    save_config(Settings{{"device_id", "second"}});
    EXPECT_EQ(appdata.read(appdata.config()), in_file("{\n  \"device_id\": \"second\"\n}"));
    // One entry is config.json itself; a leftover temporary file would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(appdata.folder()), fs::directory_iterator()), 1);
}

TEST(SettingsStore, LoadsWhileAnotherThreadSavesNeverSeeATornFile) {
    TempAppData appdata;
    const Settings small{{"device_id", "small"}};
    Settings big = default_settings();
    big["device_id"] = std::string(200'000, 'x');
    // Saved before the thread starts: a load that found no file would give the defaults, whose
    // empty device_id fails the check in the loop.
    save_config(small);
    std::atomic<bool> done{false};
    std::thread saver([&] {
        // Even turns write the big object and odd turns the small one, so the file's length
        // changes with every save.
        for (int i = 0; i < 200; ++i) save_config(i % 2 ? small : big);
        done = true;
    });
    int loads = 0;
    while (!done) {
        const std::string id = load_config().value("device_id", "");
        // A half-written file would not parse and would load as the defaults, so a torn read
        // typically shows up here as length 0.
        ASSERT_TRUE(id == "small" || id == std::string(200'000, 'x')) << "torn read, length " << id.size();
        ++loads;
    }
    saver.join();
    // Guards against a saver that finished before the first load, when the loop would have checked
    // nothing.
    EXPECT_GT(loads, 0);
}

} // namespace
} // namespace orvane
