// A contactless card on a vsmartcard vpcd reader, for tests and benchmarks.
//
//   vpcd_card [--port N] [--uid HEX] [--reply HEX] [--on] [--every SECONDS] [--control FIFO]
//
// The card is a TCP client of pcscd's vpcd driver on 127.0.0.1:N (default
// 35963, the reader with CHANNELID 0x8C7B): connected = lying on the reader.
// It is steered by lines on standard input, or on FIFO with --control (kept
// open, so writers may come and go; end of standard input ends the card as
// quit does, so an unattended one wants --control):
//   on | off        lay the card on the reader / take it away
//   uid HEX         answer GET UID (FF CA 00 00 00) with HEX then 90 00 (default 04A1B2C3)
//   reply HEX       answer every command with exactly HEX instead (e.g. 6A81, 9000)
//   led HEX         answer the reader's LED and buzzer command (FF 00 40 ..., which
//                   an ACR122U takes for itself) with HEX (default 9000; 6300 is its failure)
//   drop            leave the reader in the middle of the next command, unanswered
//   every SECONDS [OFF]  lay on for SECONDS, take away for OFF (default the
//                   same), in turn; 0 stops
//   quit
// It reports on standard output, one word a line: "on" (connected), "atr"
// (pcscd asked for the ATR: it polls the card so), "uid" (answered a GET UID),
// "reply" (answered a command with the reply bytes), "apdu HEX" (was sent a
// command other than GET UID: every one, in order, before its answer),
// "off" (gone), "error <text>" for a bad command. A card that is "on" while
// pcscd restarts reconnects by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kAtr[] = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                 0x03, 0x06, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x6A};
constexpr std::uint8_t kGetUid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char pair[3];
    for (const std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", byte);
        text += pair;
    }
    return text;
}

void say(const std::string& word) {
    std::printf("%s\n", word.c_str());
    std::fflush(stdout);
}

std::optional<Bytes> parse_hex(const std::string& text) {
    Bytes out;
    if (text.size() % 2) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

class Card {
public:
    int port = 35963;
    Bytes uid{0x04, 0xA1, 0xB2, 0xC3};
    std::optional<Bytes> reply;
    Bytes led_answer{0x90, 0x00};
    bool wanted_on = false;
    bool drop_next = false;
    std::chrono::duration<double> every{0};
    std::chrono::duration<double> every_off{0};
    Clock::time_point next_toggle{};

    int fd() const { return fd_; }

    // Connects when the card should lie on the reader; false when pcscd is not listening yet.
    void try_connect() {
        if (fd_ >= 0 || !wanted_on) return;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(s);
            return;
        }
        // Without these every exchange waits ~40 ms for a delayed ACK.
        const int one = 1;
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = s;
        say("on");
    }

    void take_away() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
        say("off");
    }

    // One message from the reader; false when the connection ended.
    bool serve() {
        Bytes message;
        if (!receive(message)) {
            take_away();
            return false;
        }
        if (message.size() == 1) {
            if (message[0] == 0x04) {
                send(Bytes(std::begin(kAtr), std::end(kAtr)));
                say("atr");
            }
            return true;  // power off / on / reset: no answer
        }
        if (drop_next) {
            drop_next = false;
            wanted_on = false;
            take_away();
            return false;
        }
        send(answer(message));
        return true;
    }

private:
    Bytes answer(const Bytes& command) {
        const bool get_uid = command == Bytes(std::begin(kGetUid), std::end(kGetUid));
        if (!get_uid) say("apdu " + hex(command));
        if (reply) {
            say("reply");
            return *reply;
        }
        if (command.size() >= 3 && command[0] == 0xFF && command[1] == 0x00 && command[2] == 0x40) return led_answer;
        if (get_uid) {
            Bytes out = uid;
            out.push_back(0x90);
            out.push_back(0x00);
            say("uid");
            return out;
        }
        return {0x6D, 0x00};
    }

    bool read_exact(std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
            const ssize_t n = ::recv(fd_, data, size, 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool receive(Bytes& message) {
        std::uint8_t head[2];
        if (!read_exact(head, 2)) return false;
        message.resize(static_cast<std::size_t>(head[0] << 8 | head[1]));
        return message.empty() || read_exact(message.data(), message.size());
    }

    void send(const Bytes& payload) {
        Bytes out{static_cast<std::uint8_t>(payload.size() >> 8),
                  static_cast<std::uint8_t>(payload.size() & 0xFF)};
        out.insert(out.end(), payload.begin(), payload.end());
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
            take_away();
        }
    }

    int fd_ = -1;
};

void set_every(Card& card, double seconds, double off_seconds) {
    card.every = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    card.every_off = std::chrono::duration<double>(off_seconds > 0 ? off_seconds : card.every.count());
    card.next_toggle = Clock::now() + std::chrono::duration_cast<Clock::duration>(card.every_off);
}

// False on quit.
bool command(Card& card, const std::string& line) {
    std::istringstream in(line);
    std::string word, arg, arg2;
    in >> word >> arg >> arg2;
    if (word.empty()) return true;
    if (word == "quit") return false;
    if (word == "on") {
        card.wanted_on = true;
    } else if (word == "off") {
        card.wanted_on = false;
        card.take_away();
    } else if (word == "drop") {
        card.drop_next = true;
    } else if (word == "uid" && parse_hex(arg)) {
        card.uid = *parse_hex(arg);
        card.reply.reset();
    } else if (word == "led" && parse_hex(arg)) {
        card.led_answer = *parse_hex(arg);
    } else if (word == "reply" && parse_hex(arg)) {
        card.reply = parse_hex(arg);
    } else if (word == "every" && !arg.empty()) {
        set_every(card, std::atof(arg.c_str()), std::atof(arg2.c_str()));
    } else {
        say("error " + line);
    }
    return true;
}

// Lines from the control descriptor; false on quit or end of input.
bool read_commands(Card& card, int fd, std::string& pending) {
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!command(card, line)) return false;
    }
    return true;
}

int run(Card& card, int control_fd) {
    std::string pending;
    for (;;) {
        card.try_connect();
        pollfd fds[2] = {{control_fd, POLLIN, 0}, {card.fd(), POLLIN, 0}};
        int wait_ms = card.wanted_on && card.fd() < 0 ? 50 : 1000;
        if (card.every.count() > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                card.next_toggle - Clock::now());
            wait_ms = std::max(0, std::min<int>(wait_ms, static_cast<int>(left.count())));
        }
        ::poll(fds, 2, wait_ms);
        if (fds[0].revents && !read_commands(card, control_fd, pending)) return 0;
        if (fds[1].fd >= 0 && fds[1].revents && card.fd() >= 0) card.serve();
        if (card.every.count() > 0 && Clock::now() >= card.next_toggle) {
            card.wanted_on = !card.wanted_on;
            if (!card.wanted_on) card.take_away();
            card.next_toggle +=
                std::chrono::duration_cast<Clock::duration>(card.wanted_on ? card.every : card.every_off);
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    Card card;
    int control_fd = STDIN_FILENO;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--on") {
            card.wanted_on = true;
        } else if (arg == "--port" && value) {
            card.port = std::atoi(argv[++i]);
        } else if ((arg == "--uid" || arg == "--reply") && value && parse_hex(value)) {
            (arg == "--uid" ? card.uid : card.reply.emplace()) = *parse_hex(argv[++i]);
        } else if (arg == "--every" && value) {
            set_every(card, std::atof(argv[++i]), 0);
        } else if (arg == "--control" && value) {
            control_fd = ::open(argv[++i], O_RDWR);  // read-write: no EOF when a writer leaves
            if (control_fd < 0) {
                std::perror(argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "vpcd_card: bad argument %s\n", arg.c_str());
            return 2;
        }
    }
    return run(card, control_fd);
}
