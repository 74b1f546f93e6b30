// orvane.exe under wine with a PN532 front-end on a COM port: libnfc's UART
// driver (the only kind the Windows build has) through wine's serial code to
// the emulated chip on a pseudo-terminal, which the prefix maps as COM7.
#include "tests/support/child_process.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using orvane::test::ChildOptions;
using orvane::test::ChildProcess;
using orvane::test::Pn532Emulator;
using orvane::test::PrivateDir;
using namespace std::chrono_literals;

// Maps COMn of the wine prefix to a terminal for the test's lifetime.
class ComPortLink {
public:
    ComPortLink(const std::string& port, const std::string& terminal) {
        const char* prefix = std::getenv("ORVANE_WINEPREFIX");
        if (!prefix) throw std::runtime_error("ORVANE_WINEPREFIX is not set");
        link_ = std::filesystem::path(prefix) / "dosdevices" / port;
        std::filesystem::remove(link_);
        std::filesystem::create_symlink(terminal, link_);
    }
    ~ComPortLink() {
        std::error_code ignored;
        std::filesystem::remove(link_, ignored);
    }

private:
    std::filesystem::path link_;
};

TEST(UsbUartExe, Pn532OnAComPortIsDetectedAndReadsACard) {
    Pn532Emulator chip;
    const std::string connstring = chip.connstring();  // pn532_uart:/dev/pts/N
    ComPortLink com7("com7", connstring.substr(connstring.find(':') + 1));
    chip.lay_on({0x04, 0xA1, 0xB2, 0xC3});

    PrivateDir dir;
    ChildOptions options;
    options.env = orvane::test::no_reader_env(dir.path());
    options.env["LIBNFC_DEFAULT_DEVICE"] = "pn532_uart:COM7";
    ChildProcess child({ORVANE_WINE_RUN, ORVANE_EXE_WINDOWS, "bridge"}, options);
    child.write("STATUS\r\nSCAN 5\r\nQUIT\r\n");
    const std::string output = child.read_to_end(60s).value_or("(no end of output)");
    EXPECT_NE(output.find("\"readerType\": \"usb\""), std::string::npos) << output;
    EXPECT_NE(output.find("{\"type\": \"scan\", \"uid\": \"04:A1:B2:C3\"}\r\n"), std::string::npos)
        << output;
}

} // namespace
