// Native end of the test-only winscard.dll: serves its relayed SCard calls
// with pcsc-lite. Listens on a free loopback port, prints the port number on
// a line of its own, and serves each connection on a thread of its own until
// it is stopped or its parent ends.
#include "tests/windows/scard_relay.h"

#include <winscard.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

using namespace orvane::scard_relay;

namespace {

// Sends the whole buffer, looping because send may take only part of it. False means the
// connection is unusable, possibly after some bytes have already gone out.
bool send_all(int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
        // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the process
        // and every other connection with it.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Fills out with exactly size bytes, however TCP splits them. An orderly close (recv gives 0) and
// an error both return false, and out may then be partly filled.
bool receive_exactly(int fd, std::string& out, std::size_t size) {
    out.resize(size);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::recv(fd, out.data() + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool receive(int fd, std::string& body) {
    std::string header;
    if (!receive_exactly(fd, header, 4)) return false;
    const auto size = message_length(header);
    // The length is checked before the body is allocated. Zero is refused because a request needs
    // at least its call code. A disconnect has the header 0D 00 00 00, so 13 bytes follow: code 1,
    // card 8, disposition 4.
    return size >= 1 && size <= kMaxMessage && receive_exactly(fd, body, size);
}

Writer list_readers(Reader& in) {
    const auto context = static_cast<SCARDCONTEXT>(in.u64());
    DWORD size = 0;
    // The first call only asks for the size. If the list outgrows it before the second call, that
    // one fails and its result is sent without names.
    LONG result = SCardListReaders(context, nullptr, nullptr, &size);
    std::string names;
    if (result == SCARD_S_SUCCESS) {
        names.resize(size);
        result = SCardListReaders(context, nullptr, names.data(), &size);
        names.resize(size);
    }
    Writer out;
    out.i32(static_cast<std::int32_t>(result));
    if (result == SCARD_S_SUCCESS) out.bytes(names);
    return out;
}

Writer transmit(Reader& in) {
    const auto card = static_cast<SCARDHANDLE>(in.u64());
    const SCARD_IO_REQUEST pci{in.u32(), sizeof(SCARD_IO_REQUEST)};
    // Fields must be read in wire order, since each read consumes the body and rest() takes what
    // remains. The cap keeps a request from choosing an arbitrarily large buffer.
    std::string answer(std::min(in.u32(), kMaxMessage), '\0');
    const std::string command = in.rest();
    // Capacity going in, bytes received coming out: with room for 258 and the reply 90 00 it ends
    // as 2, so the answer body is 4 + 2 = 6 bytes.
    DWORD length = answer.size();
    const LONG result = SCardTransmit(card, &pci, reinterpret_cast<const BYTE*>(command.data()),
                                      command.size(), nullptr,
                                      reinterpret_cast<BYTE*>(answer.data()), &length);
    Writer out;
    out.i32(static_cast<std::int32_t>(result));
    if (result == SCARD_S_SUCCESS) out.bytes(std::string_view(answer).substr(0, length));
    return out;
}

Writer control(Reader& in) {
    const auto card = static_cast<SCARDHANDLE>(in.u64());
    const DWORD code = in.u32();
    std::string answer(std::min(in.u32(), kMaxMessage), '\0');
    const std::string command = in.rest();
    // Purely an output here, as SCardControl takes the capacity as a separate argument.
    DWORD length = 0;
    const LONG result = SCardControl(card, code, command.data(), command.size(), answer.data(), answer.size(), &length);
    Writer out;
    out.i32(static_cast<std::int32_t>(result));
    if (result == SCARD_S_SUCCESS) out.bytes(std::string_view(answer).substr(0, length));
    return out;
}

Writer serve_call(Reader& in) {
    Writer out;
    switch (in.call()) {
    case Call::establish: {
        SCARDCONTEXT context = 0;
        const LONG result = SCardEstablishContext(in.u32(), nullptr, nullptr, &context);
        // The context field is sent on failure too, as 0, so the answer keeps its shape.
        return out.i32(static_cast<std::int32_t>(result)).u64(static_cast<std::uint64_t>(context));
    }
    case Call::release:
        return out.i32(static_cast<std::int32_t>(SCardReleaseContext(static_cast<SCARDCONTEXT>(in.u64()))));
    case Call::list_readers:
        return list_readers(in);
    case Call::connect: {
        const auto context = static_cast<SCARDCONTEXT>(in.u64());
        const DWORD share = in.u32();
        const DWORD protocols = in.u32();
        const std::string reader = in.rest();
        SCARDHANDLE card = 0;
        DWORD active = 0;
        const LONG result = SCardConnect(context, reader.c_str(), share, protocols, &card, &active);
        return out.i32(static_cast<std::int32_t>(result))
            .u64(static_cast<std::uint64_t>(card))
            .u32(static_cast<std::uint32_t>(active));
    }
    case Call::transmit:
        return transmit(in);
    case Call::control:
        return control(in);
    case Call::disconnect: {
        const auto card = static_cast<SCARDHANDLE>(in.u64());
        return out.i32(static_cast<std::int32_t>(SCardDisconnect(card, in.u32())));
    }
    }
    // Reached by a code outside the enum, which Reader::call() casts unchecked. The caller gets an
    // error result and the connection stays open.
    return out.i32(static_cast<std::int32_t>(SCARD_F_INTERNAL_ERROR));
}

// Answers one request at a time, so a blocking card call holds up only its own connection. Owns fd
// and closes it at the end.
void serve(int fd) {
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string request;
    try {
        while (receive(fd, request)) {
            // The Reader only views request, which must stay unchanged until the call is served.
            Reader in(request);
            if (!send_all(fd, serve_call(in).framed())) break;
        }
    } catch (const std::exception& e) {
        // A body too short for its call lands here: that connection ends unanswered while the
        // others carry on.
        std::fprintf(stderr, "scard_relay_host: %s\n", e.what());
    }
    ::close(fd);
}

} // namespace

int main() {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left 0, so bind picks a free one and getsockname writes it back into address.
    // Listening starts before the port is printed, so whoever reads it can connect at once.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("scard_relay_host");
        return 1;
    }
    std::printf("%u\n", ntohs(address.sin_port));
    // Stdout to a pipe is buffered and the loop below never returns, so without the flush the port
    // would not arrive.
    std::fflush(stdout);
    for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread(serve, fd).detach();
    }
}
