// `orvane` without `bridge` hands over to orvane-tray from its own folder:
// what a till runs is the program installed beside it, never one that PATH,
// a link's folder or the working directory offers.
#include "tests/support/child_process.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::PrivateDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An orvane-tray that only leaves a mark.
void write_decoy(const fs::path& path, const fs::path& mark) {
    std::ofstream(path) << "#!/bin/sh\ntouch '" << mark.string() << "'\nexit 42\n";
    fs::permissions(path, fs::perms::owner_all);
}

TEST(TrayProgram, TakenFromTheProgramsOwnFolder) {
    PrivateDir dir;
    const fs::path folder = dir.path(), mark = folder / "decoy-ran";
    write_decoy(folder / "orvane-tray", mark);
    fs::create_symlink(ORVANE_EXE, folder / "orvane");

    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir.path());
    options.env["XDG_RUNTIME_DIR"] = dir.path();  // no tray runs in this session
    options.env["PATH"] = folder.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    ChildProcess quit({(folder / "orvane").string(), "quit"}, options);
    const auto end = quit.wait(20s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1) << "the real `orvane quit`: no tray running; " << quit.stderr_text();
    EXPECT_FALSE(fs::exists(mark));
}

// Only the lean program, copied alone: tray mode says what is missing, and
// bridge mode needs nothing beside it.
TEST(TrayProgram, MissingTrayProgramIsNamedAndBridgeStillRuns) {
    PrivateDir dir;
    const fs::path lean = fs::path(dir.path()) / "orvane";
    fs::copy_file(ORVANE_EXE, lean);
    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir.path());

    ChildProcess tray({lean.string()}, options);
    const auto end = tray.wait(10s);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1);
    EXPECT_NE(tray.stderr_text().find(dir.path() + "/orvane-tray: No such file"), std::string::npos)
        << tray.stderr_text();

    ChildProcess bridge({lean.string(), "bridge"}, options);
    EXPECT_EQ(bridge.read_line(10s), R"({"type": "status", "reader": "Simulirani \u010dita\u010d", "readerType": "mock"})");
    bridge.write("QUIT\n");
    const auto bridge_end = bridge.wait(10s);
    ASSERT_TRUE(bridge_end.has_value());
    EXPECT_EQ(bridge_end->code, 0);
}

} // namespace
