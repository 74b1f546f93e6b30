// The tray (in-process, on a real display and tray host) with real readers
// that come and go: libnfc on an emulated PN532 that appears on the
// configured device, or stops answering and answers again; and Qt's serial
// port on a pty that appears later. Registered with the substitute service,
// so each card read becomes a scan report there.
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/backends/usb/usb_reader.h"
#include "setup/tray/orvane_app.h"
#include "tests/serial/pty_link.h"
#include "tests/support/log_capture.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tests/usb/pn532_emulator.h"
#include "tray_support.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace {

using namespace std::chrono_literals;
using orvane::OrvaneApp;
using orvane::ReaderKind;
using orvane::test::Pn532Emulator;
using orvane::test::SubstituteService;
using orvane::test::TempAppData;

class TrayRedetect : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(orvane::test::wait_for_tray()) << "no tray host";
        orvane::prepare_reader_environment();
        appdata.write_config(R"({"api_url": ")" + service.base_url() +
                             R"(", "device_id": "dev-1", "location": "Ulaz"})");
        link = dir.path() / "ttyNFC0";
        setenv("LIBNFC_DEVICE", ("pn532_uart:" + link.string()).c_str(), 1);
    }
    void TearDown() override { unsetenv("LIBNFC_DEVICE"); }

    void plug_in(const Pn532Emulator& chip) {
        std::filesystem::create_symlink(chip.connstring().substr(std::string("pn532_uart:").size()), link);
    }
    static std::vector<orvane::BackendEntry> usb_only() {
        return {{ReaderKind::usb, [] { return std::make_unique<orvane::UsbNfcReader>(); }}};
    }
    bool reported(const std::string& uid, std::chrono::milliseconds within) {
        return QTest::qWaitFor([&] {
            for (const auto& request : service.requests())
                if (request.body.find(R"("uid": ")" + uid + "\"") != std::string::npos) return true;
            return false;
        }, static_cast<int>(within.count()));
    }

    TempAppData appdata;
    SubstituteService service;
    orvane::test::TempDir dir;
    std::filesystem::path link;
};

TEST_F(TrayRedetect, UsbFrontEndAppearingOnTheConfiguredDeviceIsAnnouncedAndRead) {
    OrvaneApp app(usb_only());
    ASSERT_EQ(app.toolTip(), "Orvane — Nema čitača\n🧪 Simulirani čitač");
    Pn532Emulator chip;
    plug_in(chip);
    const auto balloon = orvane::test::wait_for_balloon("NFC čitač detektiran", 10000);
    ASSERT_TRUE(balloon) << "not announced within 10 s";
    EXPECT_TRUE(balloon->text.startsWith("🔌 ")) << balloon->text.toStdString();
    EXPECT_TRUE(app.toolTip().startsWith("Orvane — Spremno\n🔌 ")) << app.toolTip().toStdString();
    chip.lay_on({0x04, 0x31, 0x41, 0x59});
    EXPECT_TRUE(reported("04:31:41:59", 10s));
}

// The chip stops acknowledging polls (libnfc cannot abort that): the front-end
// is given up, an error is logged and the tooltip says the reader does not
// answer; once the chip answers again, the next card is read.
TEST_F(TrayRedetect, UsbFrontEndThatStopsAnsweringIsToldAndReadOnceItAnswers) {
    Pn532Emulator chip;
    plug_in(chip);
    orvane::test::LogCapture log(spdlog::level::err);
    OrvaneApp app(usb_only());
    ASSERT_TRUE(app.toolTip().startsWith("Orvane — Spremno\n🔌 ")) << app.toolTip().toStdString();
    chip.hang(Pn532Emulator::Hang::unacknowledged);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app.toolTip().endsWith(" — Čitač ne odgovara"); }, 12000))
        << app.toolTip().toStdString();
    EXPECT_NE(log.text().find("does not answer"), std::string::npos) << log.text();
    EXPECT_TRUE(app.reader_manager().reader_lost());

    chip.resume();
    chip.lay_on({0x04, 0x27, 0x18, 0x28});
    EXPECT_TRUE(reported("04:27:18:28", 20s)) << "not read after the chip answered again";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.toolTip().endsWith(" — Čitač ne odgovara"); }, 2000));
}

// The system's serial ports as the test sets them (ptys are never listed).
struct PortList {
    std::mutex mutex;
    std::vector<orvane::SerialPortInfo> ports;
};

TEST_F(TrayRedetect, SerialReaderWhosePortAppearsLaterIsAnnouncedAndRead) {
    auto list = std::make_shared<PortList>();
    std::vector<orvane::BackendEntry> serial{{ReaderKind::bluetooth, [list] {
        return std::make_unique<orvane::BluetoothSPPReader>([list] {
            std::lock_guard lock(list->mutex);
            return list->ports;
        });
    }}};
    OrvaneApp app(std::move(serial));
    ASSERT_EQ(app.toolTip(), "Orvane — Nema čitača\n🧪 Simulirani čitač");
    orvane::test::Pty far_end;
    orvane::test::DevicePath device(dir, "rfcomm0");
    device.point_to(far_end);
    {
        std::lock_guard lock(list->mutex);
        list->ports = {{device.path(), "Standard Serial over Bluetooth link"}};
    }
    const auto balloon = orvane::test::wait_for_balloon("NFC čitač detektiran", 10000);
    ASSERT_TRUE(balloon) << "not announced within 10 s";
    EXPECT_EQ(balloon->text, "📡 Standard Serial over Bluetooth link");
    EXPECT_EQ(app.toolTip(), "Orvane — Spremno\n📡 Standard Serial over Bluetooth link");
    far_end.send({0x04, 0x16, 0x18, 0x03});
    EXPECT_TRUE(reported("04:16:18:03", 10s));
}

} // namespace
