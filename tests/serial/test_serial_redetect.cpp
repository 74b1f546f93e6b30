// Later looks for a serial reader (tray mode's re-detection) with Qt's real
// serial port on ptys: a reader whose port appears later is found, ports
// already listed are not opened again, and a reader that was forgotten is
// opened again as soon as its port answers, or its lock file is gone.
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/backends/serial/serial_lock.h"
#include "nfc_reader/reader_manager.h"
#include "tests/serial/pty_link.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_tmpfs.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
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

// Whether this thread may remove another account's file from a sticky folder
// (capabilities are per thread): without, root meets the folder as a user does.
bool may_remove_others_files(bool may) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    if (may) data[0].effective |= 1u << CAP_FOWNER;
    else data[0].effective &= ~(1u << CAP_FOWNER);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Any local user may leave a UUCP lock file for a port in the sticky lock
// folder, naming a process that is gone; Qt then refuses the port, and
// nothing said which file was in the way. The lock folder here is a tmpfs of
// the test's own mount namespace.
TEST(SerialRedetect, PortRefusedForALockFileIsNamedAndFoundOnceTheFileIsGone) {
    if (const auto why = orvane::test::private_tmpfs_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    Pty far_end;
    DevicePath device(dir, "rfcomm0");
    device.point_to(far_end);
    auto list = std::make_shared<PortList>();
    list->set({{device.path(), "Standard Serial over Bluetooth link"}});
    std::string name = device.path();
    std::replace(name.begin(), name.end(), '/', '_');
    name = "LCK.." + name;
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_TRUE(nobody);

    const std::string failed = orvane::test::run_on_private_tmpfs(
        "/run/lock", "mode=1777,size=64k", [&](const orvane::test::PrivateTmpfs& folder) -> std::string {
            const auto lock = folder.folder / name;
            std::ofstream(lock) << "  99999999\n";  // beyond any pid_max
            // Neither the file nor the folder is this account's, as for a user at the till.
            for (const auto& path : {lock, folder.folder})
                if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return "chown failed";
            if (!may_remove_others_files(false)) return "cannot drop CAP_FOWNER";
            orvane::test::LogCapture log(spdlog::level::warn, "nfc_reader");
            NFCReaderManager manager(serial_only(list));
            manager.detect();
            if (manager.reader_type() != "mock") return "the port opened in spite of the lock file";
            if (manager.redetect()) return "the port opened at a later look in spite of the lock file";
            const auto locks = orvane::serial_port_locks();
            if (locks.size() != 1 || locks[0].device != device.path() || locks[0].owner != "nobody")
                return "the refusal is not kept for the status window";
            const std::string lines = log.text();
            const auto said = lines.find("/" + name + " is there (owner nobody, pid 99999999, not running)");
            if (said == std::string::npos) return "the log does not name the file and its owner:\n" + lines;
            if (lines.find(name, said + name.size()) != std::string::npos) return "said more than once:\n" + lines;

            if (!may_remove_others_files(true)) return "cannot take CAP_FOWNER back";
            std::filesystem::remove(lock);
            if (!manager.redetect()) return "not found once the lock file was gone";
            if (manager.reader_type() != "bluetooth") return "found as " + manager.reader_type();
            if (!orvane::serial_port_locks().empty()) return "the refusal is still shown";
            far_end.send({0x04, 0xA1, 0xB2, 0xC3});
            const auto uid = manager.read_card(1.0);
            manager.close();
            return uid == "04:A1:B2:C3" ? "" : "no card read";
        });
    EXPECT_EQ(failed, "");
}

} // namespace
