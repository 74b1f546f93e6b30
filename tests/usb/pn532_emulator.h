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
// tags and to close; a test lays tags on and takes them off. A tag answers
// only a poll that asks for its type.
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

    // The kinds of tag it can present, each with its identifier: NFCID1 (4, 7
    // or 10 bytes), IDm (8), PUPI (4), Jewel ID (4).
    enum class Tag { iso14443a, felica, iso14443b, jewel };
    void lay_on(Uid uid, Tag type = Tag::iso14443a);
    void lay_on_after(std::chrono::milliseconds delay, Uid uid, Tag type = Tag::iso14443a);
    void take_off();
    // How a hung chip treats a poll: acknowledged but never answered, or
    // not even acknowledged (which libnfc cannot abort).
    enum class Hang { unanswered, unacknowledged };
    void hang(Hang how = Hang::unanswered);
    // Answers again: a poll it swallowed is acknowledged and answered late,
    // as a chip that recovers does.
    void resume();
    // Closes the terminal, as when the device goes away; waits for that.
    void die();

    // Polls received so far, and a wait for the next one to start.
    int polls() const;
    bool wait_for_poll(int count, std::chrono::milliseconds limit) const;

private:
    struct Card {
        Uid uid;
        Tag type;
    };
    struct PendingPoll {
        Clock::time_point deadline;
        bool endless = false;
        std::vector<std::uint8_t> types;  // the chip's target type codes asked for
    };

    void serve();
    void handle_frame(const std::vector<std::uint8_t>& frame);
    void answer(std::uint8_t command, const std::vector<std::uint8_t>& data);
    void answer_poll(std::uint8_t command, const std::vector<std::uint8_t>& types);
    std::optional<Card> tag_now();
    void send(const std::vector<std::uint8_t>& bytes);
    void close_terminal();

    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Card> tag_;
    std::optional<std::pair<Clock::time_point, Card>> tag_later_;
    std::optional<PendingPoll> pending_;
    std::optional<Hang> hung_;
    std::optional<std::vector<std::uint8_t>> swallowed_;  // the poll left unacknowledged
    bool die_requested_ = false;
    bool dead_ = false;
    int polls_ = 0;
    std::vector<std::uint8_t> input_;

    std::atomic<bool> stop_{false};
    std::thread server_;
};

} // namespace orvane::test
