/*
 * Plays a PN532 on a pseudo-terminal for a client that opens the slave path. One thread reads
 * bytes from the master, cuts them into frames and answers each command, while a poll without a
 * matching tag is kept pending until a tag, its deadline or an abort ends it. Test calls change
 * the tag and the hang state under the same mutex, which the thread releases while it waits for
 * input. The frame and answer functions expect that mutex to be held. Destruction stops and joins
 * the thread before the terminal is closed.
 */
#include "tests/usb/pn532_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <stdexcept>

namespace orvane::test {

namespace {

constexpr std::uint8_t kHostToChip = 0xD4;
constexpr std::uint8_t kChipToHost = 0xD5;
constexpr std::uint8_t kInAutoPoll = 0x60;
constexpr std::uint8_t kInListPassiveTarget = 0x4A;
// InAutoPoll's target type codes.
constexpr std::uint8_t kTypeIso14443A106 = 0x10;
constexpr std::uint8_t kTypeFelica212 = 0x11;
constexpr std::uint8_t kTypeFelica424 = 0x12;
constexpr std::uint8_t kTypeIso14443B106 = 0x03;
constexpr std::uint8_t kTypeJewel106 = 0x04;
// Unit of the poll deadline, multiplied in handle_frame() by the count, the period and the number
// of types asked for.
constexpr auto kPeriod = std::chrono::milliseconds(150);
// Longest wait for input in serve(), and so roughly the delay with which it notices a stop, a due
// tag or a passed deadline.
constexpr auto kTick = std::chrono::milliseconds(2);

const std::vector<std::uint8_t> kAck{0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};

using Tag = Pn532Emulator::Tag;

// SENS_RES (ATQA) and SEL_RES (SAK) of a plain ISO 14443-3 tag, by UID size.
std::vector<std::uint8_t> iso14443a_data(const Pn532Emulator::Uid& uid) {
    // The top two bits of this byte give the UID size. A 4-byte UID yields 01 00 04 08 04 and its
    // bytes, 9 in all; a 7-byte one starts 01 00 44 00 07.
    const std::uint8_t cascade = uid.size() <= 4 ? 0x04 : uid.size() <= 7 ? 0x44 : 0x84;
    const std::uint8_t sak = uid.size() <= 4 ? 0x08 : 0x00;
    std::vector<std::uint8_t> data{0x01, 0x00, cascade, sak, static_cast<std::uint8_t>(uid.size())};
    data.insert(data.end(), uid.begin(), uid.end());
    return data;
}

// The target data the chip gives for a tag (target number first).
std::vector<std::uint8_t> target_data(Tag type, const Pn532Emulator::Uid& id) {
    std::vector<std::uint8_t> data;
    switch (type) {
    case Tag::iso14443a: return iso14443a_data(id);
    case Tag::felica:  // POL_RES: length, response code, IDm, PMm
        // The length 0x12 is 18: itself, the response code, 8 bytes of IDm and 8 of PMm. It is
        // right only for an 8-byte identifier.
        data = {0x01, 0x12, 0x01};
        data.insert(data.end(), id.begin(), id.end());
        data.insert(data.end(), {0x03, 0x01, 0x4B, 0x02, 0x4F, 0x49, 0x93, 0xFF});
        return data;
    case Tag::iso14443b:  // ATQB: 50, PUPI, application data, protocol info; ATTRIB_RES
        // With a 4-byte PUPI the ATQB takes 12 bytes: 1 + 4 + 4 + 3. The last two bytes are the
        // ATTRIB_RES part.
        data = {0x01, 0x50};
        data.insert(data.end(), id.begin(), id.end());
        data.insert(data.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x71, 0x85, 0x01, 0x00});
        return data;
    case Tag::jewel:  // SENS_RES, then the Jewel ID
        data = {0x01, 0x0C, 0x00};
        data.insert(data.end(), id.begin(), id.end());
        return data;
    }
    return data;
}

// The polled type code under which a tag answers, or nothing when none of `types` is its own.
std::optional<std::uint8_t> answering_type(Tag type, const std::vector<std::uint8_t>& types) {
    const auto asked = [&](std::uint8_t code) {
        return std::find(types.begin(), types.end(), code) != types.end();
    };
    switch (type) {
    case Tag::iso14443a: if (asked(kTypeIso14443A106)) return kTypeIso14443A106; break;
    case Tag::felica:
        // If both speeds are asked for, the tag answers at 212, whatever their order in the list.
        if (asked(kTypeFelica212)) return kTypeFelica212;
        if (asked(kTypeFelica424)) return kTypeFelica424;
        break;
    case Tag::iso14443b: if (asked(kTypeIso14443B106)) return kTypeIso14443B106; break;
    case Tag::jewel: if (asked(kTypeJewel106)) return kTypeJewel106; break;
    }
    return std::nullopt;
}

// need_more leaves an incomplete frame in the buffer, to be completed by later input.
enum class Parsed { need_more, ack, frame };

// Takes the next frame off the front of `in`, skipping wake-up bytes and noise.
Parsed next_frame(std::vector<std::uint8_t>& in, std::vector<std::uint8_t>& frame) {
    for (;;) {
        // Looks for the start code 00 FF. The last byte is never skipped, since it may be a 00
        // whose FF has not arrived yet.
        std::size_t start = 0;
        while (start + 1 < in.size() && !(in[start] == 0x00 && in[start + 1] == 0xFF)) ++start;
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(start));
        if (in.size() < 4) return Parsed::need_more;
        const std::uint8_t len = in[2];
        const std::uint8_t lcs = in[3];
        // Must come before the checksum test: 0x00 + 0xFF is not 0 in a byte, so an
        // acknowledgement would be thrown away as noise.
        if (len == 0x00 && lcs == 0xFF) {
            in.erase(in.begin(), in.begin() + 4);
            return Parsed::ack;
        }
        // Length and its checksum add up to 0 in a byte, as 0x02 + 0xFE do. Otherwise this was no
        // real start, and the search resumes one byte further on.
        if (static_cast<std::uint8_t>(len + lcs) != 0) {
            in.erase(in.begin());
            continue;
        }
        // Five bytes surround the payload: start code, length, its checksum and the data checksum.
        // A length of 2 thus needs 7 bytes. The closing 00 is left over and skipped by the next
        // search.
        if (in.size() < 5u + len) return Parsed::need_more;
        frame.assign(in.begin() + 4, in.begin() + 4 + len);
        in.erase(in.begin(), in.begin() + 5 + len);
        // Two bytes are the minimum because handle_frame() reads the command from the second.
        if (frame.size() >= 2 && frame[0] == kHostToChip) return Parsed::frame;
    }
}

} // namespace

Pn532Emulator::Pn532Emulator() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    slave_path_ = name;
    // Not inherited by a bridge started later: its copy would keep the
    // terminal alive after die().
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Raw both ways; the slave stays open here so that reads on the master
    // never fail while no client is connected.
    termios raw{};
    tcgetattr(slave_, &raw);
    // Without raw mode the terminal would echo bytes and translate line ends inside binary frames.
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    // Started last, when the descriptors it uses are ready.
    server_ = std::thread([this] { serve(); });
}

Pn532Emulator::~Pn532Emulator() {
    stop_ = true;
    // The join comes before closing, so the thread never polls a closed descriptor. It also works
    // after die(), when serve() has already returned.
    server_.join();
    close_terminal();
}

std::string Pn532Emulator::connstring() const { return "pn532_uart:" + slave_path_; }

void Pn532Emulator::lay_on(Uid uid, Tag type) {
    std::lock_guard lock(mutex_);
    tag_ = Card{std::move(uid), type};
    // Laying a tag on now cancels one that was scheduled.
    tag_later_.reset();
}

void Pn532Emulator::lay_on_after(std::chrono::milliseconds delay, Uid uid, Tag type) {
    std::lock_guard lock(mutex_);
    // Replaces an earlier schedule; the present tag stays until the delay is over. No timer is
    // involved: tag_now() makes the change when it is next called.
    tag_later_.emplace(Clock::now() + delay, Card{std::move(uid), type});
}

void Pn532Emulator::take_off() {
    std::lock_guard lock(mutex_);
    tag_.reset();
    tag_later_.reset();
}

void Pn532Emulator::hang(Hang how) {
    std::lock_guard lock(mutex_);
    hung_ = how;
}

void Pn532Emulator::resume() {
    std::lock_guard lock(mutex_);
    hung_.reset();
    // The hang is cleared first, or handle_frame() would swallow the same poll again. A poll that
    // was acknowledged needs nothing here: serve() finds it pending and answers it.
    if (auto frame = std::exchange(swallowed_, std::nullopt)) handle_frame(*frame);
}

void Pn532Emulator::die() {
    std::unique_lock lock(mutex_);
    // The serving thread does the closing, because it is the one using the descriptors. The wait
    // releases the mutex so that it can get in.
    die_requested_ = true;
    changed_.wait(lock, [this] { return dead_; });
}

int Pn532Emulator::polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
}

bool Pn532Emulator::wait_for_poll(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // `count` is a total since construction, so waiting for the next poll means passing polls() +
    // 1.
    return changed_.wait_for(lock, limit, [&] { return polls_ >= count; });
}

void Pn532Emulator::serve() {
    while (!stop_) {
        {
            std::lock_guard lock(mutex_);
            if (die_requested_) {
                close_terminal();
                dead_ = true;
                changed_.notify_all();
                return;
            }
        }
        pollfd ready{master_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(kTick.count())) > 0 && (ready.revents & POLLIN)) {
            std::uint8_t buffer[512];
            const auto got = ::read(master_, buffer, sizeof buffer);
            std::lock_guard lock(mutex_);
            if (got > 0) input_.insert(input_.end(), buffer, buffer + got);
            std::vector<std::uint8_t> frame;
            // One read may bring several frames, so the buffer is emptied of complete ones; a
            // partial frame stays in input_.
            for (Parsed p; (p = next_frame(input_, frame)) != Parsed::need_more;) {
                if (p == Parsed::ack) pending_.reset();  // the host aborts its command
                else handle_frame(frame);
            }
        }
        std::lock_guard lock(mutex_);
        // A hung chip keeps its poll pending, even past the deadline, until resume() or an abort.
        if (!pending_ || hung_) continue;
        const auto tag = tag_now();
        // An endless poll has no deadline that counts: it is answered when a tag of a requested
        // type is there.
        if ((tag && answering_type(tag->type, pending_->types)) ||
            (!pending_->endless && Clock::now() >= pending_->deadline)) {
            // Taken out before the reset, which destroys the pending poll and its list.
            const auto types = std::move(pending_->types);
            pending_.reset();
            answer_poll(kInAutoPoll, types);
        }
    }
}

void Pn532Emulator::handle_frame(const std::vector<std::uint8_t>& frame) {
    const std::uint8_t command = frame[1];
    const std::vector<std::uint8_t> params(frame.begin() + 2, frame.end());
    // A new command replaces a poll still waiting for its answer.
    pending_.reset();
    if (command == kInAutoPoll) {
        ++polls_;
        changed_.notify_all();
    }
    // Other commands are still acknowledged and answered while the chip hangs.
    if (command == kInAutoPoll && hung_ == Hang::unacknowledged) {
        swallowed_ = frame;
        return;
    }
    // The acknowledgement goes out before any answer, the order in which the host expects them.
    send(kAck);
    switch (command) {
    case 0x00: answer(command, params); break;                            // Diagnose: echo
    case 0x02: answer(command, {0x32, 0x01, 0x06, 0x07}); break;          // firmware: PN532
    // One zero value for each two-byte register address: 4 parameter bytes give 2 values.
    case 0x06: answer(command, std::vector<std::uint8_t>(params.size() / 2)); break;  // registers
    case 0x40: answer(command, {static_cast<std::uint8_t>(tag_now() ? 0x00 : 0x01)}); break;
    case 0x42: answer(command, {0x01}); break;                            // no answer from a tag
    case kInListPassiveTarget: {                                          // ISO 14443-A only
        const auto tag = tag_now();
        // Another kind of tag is reported here as no target at all.
        const bool found = tag && tag->type == Tag::iso14443a;
        std::vector<std::uint8_t> data{static_cast<std::uint8_t>(found ? 1 : 0)};
        if (found) {
            const auto target = iso14443a_data(tag->uid);
            data.insert(data.end(), target.begin(), target.end());
        }
        answer(command, data);
        break;
    }
    case kInAutoPoll: {
        const std::uint8_t count = params.size() > 0 ? params[0] : 1;
        const std::uint8_t period = params.size() > 1 ? params[1] : 1;
        // The bound keeps the start within the parameters when fewer than two were sent.
        std::vector<std::uint8_t> types(params.begin() + std::min<std::size_t>(2, params.size()),
                                        params.end());
        const auto tag = tag_now();
        // A matching tag that is already there is answered at once, without waiting for the next
        // tick.
        if (!hung_ && tag && answering_type(tag->type, types)) {
            answer_poll(command, types);
            break;
        }
        // At least one slot, so that an empty type list does not give a deadline of now. A count
        // of 2, a period of 1 and 3 types make 150 * 2 * 1 * 3 = 900 ms.
        const auto slots = static_cast<int>(std::max<std::size_t>(types.size(), 1));
        pending_ = PendingPoll{Clock::now() + kPeriod * count * period * slots, count == 0xFF,
                               std::move(types)};
        break;
    }
    case 0x14: case 0x12: case 0x08: case 0x32:                           // set-up commands
        answer(command, {});
        break;
    default: answer(command, {0x00}); break;  // release, deselect, power-down and the rest
    }
}

// Looks the tag up afresh; with no match the data is the single byte 0. A 4-byte ISO 14443-A tag
// gives 01 10 09 and its 9 bytes of target data.
void Pn532Emulator::answer_poll(std::uint8_t command, const std::vector<std::uint8_t>& types) {
    const auto tag = tag_now();
    const auto type = tag ? answering_type(tag->type, types) : std::nullopt;
    std::vector<std::uint8_t> data{static_cast<std::uint8_t>(type ? 1 : 0)};
    if (type) {
        const auto target = target_data(tag->type, tag->uid);
        data.push_back(*type);
        data.push_back(static_cast<std::uint8_t>(target.size()));
        data.insert(data.end(), target.begin(), target.end());
    }
    answer(command, data);
}

std::optional<Pn532Emulator::Card> Pn532Emulator::tag_now() {
    // A scheduled tag moves into place here once its time has come, replacing the present one.
    if (tag_later_ && Clock::now() >= tag_later_->first) {
        tag_ = std::move(tag_later_->second);
        tag_later_.reset();
    }
    return tag_;
}

// The response code is the command plus one. Command 0x60 with data 00 has the payload D5 61 00,
// so the frame is 00 00 FF 03 FD D5 61 00 CA 00. The payload must fit the one-byte length.
void Pn532Emulator::answer(std::uint8_t command, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> payload{kChipToHost, static_cast<std::uint8_t>(command + 1)};
    payload.insert(payload.end(), data.begin(), data.end());
    const auto len = static_cast<std::uint8_t>(payload.size());
    std::vector<std::uint8_t> out{0x00, 0x00, 0xFF, len, static_cast<std::uint8_t>(0x100 - len)};
    std::uint8_t sum = 0;
    for (auto b : payload) sum = static_cast<std::uint8_t>(sum + b);
    out.insert(out.end(), payload.begin(), payload.end());
    // Brings the payload sum to 0 in a byte: 0x36 + 0xCA = 0x100. For a sum of 0 the cast turns
    // 0x100 into 0.
    out.push_back(static_cast<std::uint8_t>(0x100 - sum));
    out.push_back(0x00);
    send(out);
}

void Pn532Emulator::send(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write() may take only part of the bytes, so the loop goes on from there; on an error the
        // rest is dropped.
        const auto wrote = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) return;
        done += static_cast<std::size_t>(wrote);
    }
}

void Pn532Emulator::close_terminal() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    // Makes a second call harmless, as when the destructor runs after die().
    master_ = slave_ = -1;
}

} // namespace orvane::test
