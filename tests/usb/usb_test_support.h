#pragma once

#include "nfc_reader/common/log.h"
#include "nfc_reader/reader_manager.h"
#include "nfc_reader/backends/usb/usb_reader.h"
#include "tests/usb/pn532_emulator.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace orvane::test {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The reader backends' debug lines, caught while it lives.
struct FakeLog {
    std::ostringstream text;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink =
        std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    FakeLog() { orvane::reader_log()->sinks().push_back(sink); }
    ~FakeLog() { orvane::reader_log()->sinks().pop_back(); }
};

// A UsbNfcReader opened through libnfc's pn532_uart driver on an emulated chip.
class UsbNfcReaderEmulated : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::prepare_reader_environment();  // libnfc quiet, as main() has it
        setenv("LIBNFC_DEVICE", chip.connstring().c_str(), 1);
        ASSERT_TRUE(reader.open());
    }
    void TearDown() override { unsetenv("LIBNFC_DEVICE"); }

    Pn532Emulator chip;
    orvane::UsbNfcReader reader;
};

} // namespace orvane::test
