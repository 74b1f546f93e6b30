// Bridge mode writes protocol lines to stdout and nothing at all to stderr,
// including what Qt's serial module says on its own.
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/qt_messages.h"
#include "tests/serial/pty_link.h"

#include <spdlog/sinks/ostream_sink.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using orvane::BluetoothSPPReader;
using orvane::SerialPortInfo;
using orvane::test::Pty;
using orvane::test::TempDir;

std::string stderr_of_open(const Pty& pty) {
    BluetoothSPPReader reader([&] { return std::vector<SerialPortInfo>{{pty.slave_path(), "HC-05"}}; });
    ::testing::internal::CaptureStderr();
    const bool opened = reader.open();
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened);
    return text;
}

TEST(BridgeQuiet, QtNoticesOnOpenGoToTheDebugLog) {
    Pty pty;
    // Opening outside a Qt thread makes Qt warn on stderr...
    ASSERT_NE(stderr_of_open(pty), "");

    std::ostringstream log;
    orvane::reader_log()->sinks().push_back(std::make_shared<spdlog::sinks::ostream_sink_st>(log));
    orvane::route_qt_messages_to_log();
    // ...which bridge mode sends to the reader's debug log (no sinks there) instead.
    EXPECT_EQ(stderr_of_open(pty), "");
    EXPECT_NE(log.str().find("qt: QSocketNotifier"), std::string::npos) << log.str();
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Through the built program, with the system's own port list. That list never
// holds a pty, so this run cannot open a serial port (unless the machine has a
// real Bluetooth one): it shows that listing the ports with Qt, detection and
// the protocol leave stderr empty. The open itself is covered in-process above.
TEST(BridgeQuiet, BridgeModeLeavesStderrEmpty) {
    TempDir dir;
    const auto in = dir.path() / "in";
    const auto out = dir.path() / "out";
    const auto err = dir.path() / "err";
    std::ofstream(in) << "STATUS\nSCAN 0.3\nQUIT\n";
    const std::string command = "APPDATA='" + dir.path().string() + "' '" ORVANE_EXE "' bridge <'" +
                                in.string() + "' >'" + out.string() + "' 2>'" + err.string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string lines = file_text(out);
    EXPECT_EQ(lines.rfind("{\"type\": \"status\"", 0), 0u) << lines;
    EXPECT_NE(lines.find("{\"type\": \"scan\""), std::string::npos) << lines;
    EXPECT_EQ(file_text(err), "");
}

} // namespace
