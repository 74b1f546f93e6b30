#pragma once

// Wire format between the test-only winscard.dll (inside wine) and the native
// relay host on pcsc-lite. Each message is a 4-byte length, then the body; all
// numbers little-endian. A request body starts with the call's code, an answer
// body with the call's 32-bit result. Handles travel as 64-bit numbers: the
// host hands out pcsc-lite's own handles and the DLL gives them back unchanged.
//
//   call           request fields                      answer fields
//   establish      scope u32                           context u64
//   release        context u64                         -
//   list_readers   context u64                         names (NUL-separated, final NUL)
//   connect        context u64, share u32,             card u64, protocol u32
//                  protocols u32, reader name
//   transmit       card u64, protocol u32,             answer bytes
//                  answer capacity u32, command bytes
//   disconnect     card u64, disposition u32           -
//
// The last field of a message, where it is text or bytes, runs to its end.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::scard_relay {

enum class Call : std::uint8_t {
    establish = 1,
    release = 2,
    list_readers = 3,
    connect = 4,
    transmit = 5,
    disconnect = 6,
    control = 7,
};

// Longest message either side accepts: reader lists and APDUs are far smaller.
constexpr std::uint32_t kMaxMessage = 1 << 20;

// Builds a message body.
class Writer {
public:
    Writer& u8(std::uint8_t v) { return raw(&v, 1); }
    Writer& u32(std::uint32_t v) { return little_endian(v, 4); }
    Writer& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    Writer& u64(std::uint64_t v) { return little_endian(v, 8); }
    Writer& bytes(std::string_view v) { return raw(v.data(), v.size()); }
    Writer& call(Call c) { return u8(static_cast<std::uint8_t>(c)); }

    // The body with its length in front, ready to send.
    std::string framed() const {
        Writer out;
        out.u32(static_cast<std::uint32_t>(body_.size()));
        return out.body_ + body_;
    }

private:
    Writer& raw(const void* data, std::size_t size) {
        body_.append(static_cast<const char*>(data), size);
        return *this;
    }
    Writer& little_endian(std::uint64_t v, int size) {
        for (int i = 0; i < size; ++i) body_ += static_cast<char>((v >> (8 * i)) & 0xFF);
        return *this;
    }
    std::string body_;
};

// Takes a message body apart; a short body throws.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian(1)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(4)); }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() { return little_endian(8); }
    Call call() { return static_cast<Call>(u8()); }
    std::string rest() { return std::string(std::exchange(rest_, {})); }

private:
    std::uint64_t little_endian(std::size_t size) {
        if (rest_.size() < size) throw std::runtime_error("scard relay: short message");
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i)
            v |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest_[i])) << (8 * i);
        rest_.remove_prefix(size);
        return v;
    }
    std::string_view rest_;
};

// Length of a message from its 4-byte header.
inline std::uint32_t message_length(std::string_view header) { return Reader(header).u32(); }

} // namespace orvane::scard_relay
