// Later looks for a serial reader (tray mode's re-detection) with Qt's real
// serial port on ptys: a reader whose port appears later is found, ports
// already listed are not opened again, and a reader that was forgotten is
// opened again as soon as its port answers.
#include "nfc_reader/backends/bluetooth_reader.h"
#include "nfc_reader/reader_manager.h"
#include "tests/serial/pty_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using orvane::BluetoothSPPReader;
using orvane::NFCReaderManager;
using orvane::ReaderKind;
using orvane::SerialPortInfo;
using orvane::test::DevicePath;
using orvane::test::Pty;
using orvane::test::TempDir;

// The system's list as the test sets it, counting the looks.
struct PortList {
    std::mutex mutex;
    std::vector<SerialPortInfo> ports;
    int looks = 0;
    void set(std::vector<SerialPortInfo> now) {
        std::lock_guard lock(mutex);
        ports = std::move(now);
    }
    std::vector<SerialPortInfo> get() {
        std::lock_guard lock(mutex);
        ++looks;
        return ports;
    }
};

std::vector<orvane::BackendEntry> serial_only(const std::shared_ptr<PortList>& list) {
    return {{ReaderKind::bluetooth, [list] {
                 return std::make_unique<BluetoothSPPReader>([list] { return list->get(); },
                                                             std::chrono::milliseconds(0));
             }}};
}

TEST(SerialRedetect, PortThatAppearsLaterIsFoundAndRead) {
    TempDir dir;
    auto list = std::make_shared<PortList>();
    NFCReaderManager manager(serial_only(list));
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "mock");
    EXPECT_FALSE(manager.redetect());

    Pty far_end;
    DevicePath device(dir, "rfcomm0");
    device.point_to(far_end);
    list->set({{device.path(), "Standard Serial over Bluetooth link"}});
    ASSERT_TRUE(manager.redetect());
    EXPECT_EQ(manager.reader_type(), "bluetooth");
    EXPECT_EQ(manager.reader_name(), "Standard Serial over Bluetooth link");
    EXPECT_FALSE(manager.looking_for_reader());
    far_end.send({0x04, 0xA1, 0xB2, 0xC3});
    EXPECT_EQ(manager.read_card(1.0), "04:A1:B2:C3");
    manager.close();
}

// A candidate that did not open is not opened again at every look: only
// when it leaves the list and comes back.
TEST(SerialRedetect, CandidateThatDidNotOpenIsNotTriedAgainWhileListed) {
    TempDir dir;
    auto list = std::make_shared<PortList>();
    const std::string missing = (dir.path() / "rfcomm7").string();  // listed, but no device behind it
    list->set({{missing, "Standard Serial over Bluetooth link"}});
    NFCReaderManager manager(serial_only(list));
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "mock");
    EXPECT_FALSE(manager.redetect());
    Pty far_end;
    DevicePath device(dir, "rfcomm7");
    device.point_to(far_end);
    EXPECT_FALSE(manager.redetect()) << "a port listed at the last look was opened again";
    list->set({});
    EXPECT_FALSE(manager.redetect());
    list->set({{missing, "Standard Serial over Bluetooth link"}});
    EXPECT_TRUE(manager.redetect()) << "a port back in the list is new";
    manager.close();
}

// The link drops and the port does not reopen: the reader is lost (the tray
// says so) and found again at a later look once the port answers, though it
// stayed listed all along.
TEST(SerialRedetect, ForgottenReaderIsOpenedAgainWhenItsPortAnswers) {
    TempDir dir;
    auto list = std::make_shared<PortList>();
    auto far_end = std::make_unique<Pty>();
    DevicePath device(dir, "rfcomm1");
    device.point_to(*far_end);
    list->set({{device.path(), "Standard Serial over Bluetooth link"}});
    NFCReaderManager manager(serial_only(list));
    manager.detect();
    ASSERT_EQ(manager.reader_type(), "bluetooth");

    far_end->hang_up();
    device.remove();
    EXPECT_EQ(manager.read_card(0.3), std::nullopt);
    ASSERT_TRUE(manager.reader_lost());
    EXPECT_TRUE(manager.looking_for_reader());
    EXPECT_FALSE(manager.redetect()) << "nothing answers yet";

    far_end = std::make_unique<Pty>();
    device.point_to(*far_end);
    ASSERT_TRUE(manager.redetect());
    EXPECT_FALSE(manager.reader_lost());
    far_end->send({0x04, 0x11, 0x22, 0x33});
    EXPECT_EQ(manager.read_card(1.0), "04:11:22:33");
    manager.close();
}

// Listing costs CPU: later looks list the ports at most once per interval.
TEST(SerialRedetect, LaterLooksListThePortsAtMostOncePerInterval) {
    auto list = std::make_shared<PortList>();
    BluetoothSPPReader probe([list] { return list->get(); }, std::chrono::milliseconds(300));
    EXPECT_FALSE(probe.open_again());
    EXPECT_FALSE(probe.open_again());
    EXPECT_EQ(list->looks, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(probe.open_again());
    EXPECT_EQ(list->looks, 2);
}

} // namespace
