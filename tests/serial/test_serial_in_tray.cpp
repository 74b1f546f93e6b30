// The reader used the way tray mode uses it: a QApplication whose event loop
// runs on the main thread (which also ran detection, and closes the reader at
// quit), and reads from a plain std::thread that Qt did not start.
#include "nfc_reader/backends/serial/bluetooth_reader.h"
#include "nfc_reader/reader_manager.h"
#include "tests/serial/pty_link.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvane::BluetoothSPPReader;
using orvane::NFCReaderManager;
using orvane::SerialPortInfo;
using orvane::test::DevicePath;
using orvane::test::Pty;
using orvane::test::Script;
using orvane::test::TempDir;
using namespace std::chrono_literals;

// Qt's messages, kept to look at afterwards.
std::mutex messages_lock;
std::vector<std::string> messages;

void keep_message(QtMsgType, const QMessageLogContext&, const QString& text) {
    std::lock_guard lock(messages_lock);
    messages.push_back(text.toStdString());
}

TEST(SerialReaderInTray, WorkerReadsWhileTheGuiLoopRuns) {
    TempDir dir;
    qputenv("QT_QPA_PLATFORM", "minimal");  // a real QApplication, no display needed
    qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir.path().string()));
    qInstallMessageHandler(keep_message);
    int argc = 1;
    char name[] = "serial_in_tray";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    Pty first;
    std::optional<Pty> second;
    DevicePath device(dir, "rfcomm0");
    device.point_to(first);
    const std::vector<SerialPortInfo> ports = {{device.path(), "Standard Serial over Bluetooth link"}};
    NFCReaderManager manager({{orvane::ReaderKind::bluetooth, [ports] {
                                   return std::make_unique<BluetoothSPPReader>([ports] { return ports; });
                               }}});
    ASSERT_TRUE(manager.detect());
    ASSERT_EQ(manager.reader_type(), "bluetooth");
    EXPECT_EQ(manager.reader_name(), "Standard Serial over Bluetooth link");

    std::optional<std::string> before_drop, after_drop, at_quit;
    double quit_wait = 0;
    std::thread worker([&] {
        first.send({0x04, 0xA1, 0xB2, 0xC3});
        before_drop = manager.read_card(1.0);
        {
            // The link drops and comes back under the same name while the worker waits.
            Script script({{100ms, [&] {
                                second.emplace();
                                device.point_to(*second);
                                first.hang_up();
                            }},
                           {400ms, [&] { second->send({0x0A, 0x0B, 0x0C, 0x0D}); }}});
            after_drop = manager.read_card(3.0);
        }
        // Quit on the GUI thread while the worker is in a long read.
        QMetaObject::invokeMethod(&app, [&] {
            QTimer::singleShot(200ms, &app, [&] {
                manager.close();
                app.quit();
            });
        });
        const auto start = std::chrono::steady_clock::now();
        at_quit = manager.read_card(30.0);
        quit_wait = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
    app.exec();
    worker.join();
    qInstallMessageHandler(nullptr);

    EXPECT_EQ(before_drop, "04:A1:B2:C3");
    EXPECT_EQ(after_drop, "0A:0B:0C:0D");
    EXPECT_EQ(at_quit, std::nullopt);
    EXPECT_LT(quit_wait, 5.0) << "closing must end the worker's read";
    // Opening from a thread Qt did not start gives this notice (bridge mode
    // keeps it off stderr); anything else would be Qt objecting to our use.
    for (const std::string& text : messages) {
        EXPECT_EQ(text, "QSocketNotifier: Can only be used with threads started with QThread");
    }
}

} // namespace
