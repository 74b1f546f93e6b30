// Inputs the bridge fuzzer found.
#include "nfc_reader/bridge/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

namespace {

std::vector<std::string> run(const std::string& input) {
    orvane::NFCReaderManager manager(std::vector<orvane::BackendEntry>{});  // simulated reader
    std::istringstream in(input);
    std::vector<std::string> lines;
    orvane::run_bridge(manager, in, [&](const std::string& line) {
        lines.push_back(line);
        return true;
    });
    return lines;
}

// A time-out below what the clock can hold was turned into a duration unchecked.
TEST(BridgeFindings, HugeNegativeScanTimeoutAnswersNullAtOnce) {
    const auto start = std::chrono::steady_clock::now();
    const auto lines = run("SCAN -1e300\nSCAN -9300000000\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], R"({"type": "scan", "uid": null})");
    EXPECT_EQ(lines[2], R"({"type": "scan", "uid": null})");
}

} // namespace
