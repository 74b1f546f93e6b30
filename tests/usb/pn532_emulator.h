#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test {

// A PN532 chip on the master side of a pseudo-terminal, speaking the UART
// frame protocol, so that libnfc's own pn532_uart driver talks to it through
// the slave path. It answers what libnfc sends to open a device, to poll for
// ISO 14443-A tags and to close; a test lays tags on and takes them off.
class Pn532Emulator {
public:
    using Uid = std::vector<std::uint8_t>;
    using Clock = std::chrono::steady_clock;

    Pn532Emulator();
    ~Pn532Emulator();
    Pn532Emulator(const Pn532Emulator&) = delete;
    Pn532Emulator& operator=(const Pn532Emulator&) = delete;

    // libnfc's name for this device: pn532_uart:/dev/pts/N.
    std::string connstring() const;

    void lay_on(Uid uid);
    void lay_on_after(std::chrono::milliseconds delay, Uid uid);
    void take_off();
    // How a hung chip treats a poll: acknowledged but never answered, or
    // not even acknowledged (which libnfc cannot abort).
    enum class Hang { unanswered, unacknowledged };
    void hang(Hang how = Hang::unanswered);
    // Closes the terminal, as when the device goes away; waits for that.
    void die();

    // Polls received so far, and a wait for the next one to start.
    int polls() const;
    bool wait_for_poll(int count, std::chrono::milliseconds limit) const;

private:
    struct PendingPoll {
        Clock::time_point deadline;
        bool endless = false;
    };

    void serve();
    void handle_frame(const std::vector<std::uint8_t>& frame);
    void answer(std::uint8_t command, const std::vector<std::uint8_t>& data);
    void answer_poll(std::uint8_t command);
    std::optional<Uid> tag_now();
    void send(const std::vector<std::uint8_t>& bytes);
    void close_terminal();

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Uid> tag_;
    std::optional<std::pair<Clock::time_point, Uid>> tag_later_;
    std::optional<PendingPoll> pending_;
    std::optional<Hang> hung_;
    bool die_requested_ = false;
    bool dead_ = false;
    int polls_ = 0;
    std::vector<std::uint8_t> input_;

    std::atomic<bool> stop_{false};
    std::thread server_;
};

} // namespace orvane::test
