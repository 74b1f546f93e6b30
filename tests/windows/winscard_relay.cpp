// Test-only stand-in for winscard.dll under wine, whose own is a stub. It
// relays the SCard calls orvane.exe makes to scard_relay_host, a native
// program on pcsc-lite, over a loopback TCP connection whose port is in
// ORVANE_SCARD_RELAY_PORT. Never built into anything a user gets.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// Must come before winscard.h, which otherwise declares the protocol structures below as imported
// from another DLL instead of exported from this one.
#define WINSCARDDATA __declspec(dllexport)
#include <winscard.h>

#include "tests/windows/scard_relay.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

using namespace orvane::scard_relay;

extern "C" {
// Callers pass the addresses of these through the SCARD_PCI_T0, SCARD_PCI_T1 and SCARD_PCI_RAW
// macros. SCardTransmit below reads only the protocol from them.
const SCARD_IO_REQUEST g_rgSCardT0Pci{SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci{SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci{SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
}

namespace {

// One connection per process, made on first use and again after a failure;
// a host that cannot be reached looks like a stopped smart-card service.
class Relay {
public:
    // The answer body after its result code, or nothing when the host is gone.
    std::optional<std::string> call(const Writer& request, LONG& result) {
        // Held from sending to the end of the answer, because answers are matched to requests only
        // by their order on the one socket. A call that waits for its answer therefore holds up
        // every other thread's call.
        std::lock_guard lock(mutex_);
        if (socket_ == INVALID_SOCKET && !connect_host()) return std::nullopt;
        std::string answer;
        // After a failure partway, the position in the stream is unknown, so the socket is dropped
        // and the next call connects afresh. The request is not repeated here, since the host may
        // already have carried it out.
        if (!send_all(request.framed()) || !receive(answer)) {
            drop();
            return std::nullopt;
        }
        Reader reader(answer);
        result = reader.i32();
        return reader.rest();
    }

private:
    bool connect_host() {
        const char* port = std::getenv("ORVANE_SCARD_RELAY_PORT");
        if (!port) return false;
        // Winsock is started once per process and the outcome is kept, so a failed start is not
        // tried again.
        static const bool winsock = [] {
            WSADATA wsa;
            return WSAStartup(MAKEWORD(2, 2), &wsa) == 0;
        }();
        if (!winsock) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return false;
        const BOOL on = TRUE;
        // Sends small requests at once instead of holding them back until earlier data is
        // acknowledged.
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        // Dropping resets socket_ to INVALID_SOCKET, which is what makes the next call try to
        // connect again.
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            drop();
            return false;
        }
        return true;
    }

    void drop() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }

    bool send_all(const std::string& data) {
        for (std::size_t done = 0; done < data.size();) {
            // send may take only part of the data: if 6 of 10 bytes go out, the next round starts
            // at offset 6 with 4 left.
            const int n = ::send(socket_, data.data() + done, static_cast<int>(data.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool receive_exactly(std::string& out, std::size_t size) {
        out.resize(size);
        for (std::size_t done = 0; done < size;) {
            const int n = ::recv(socket_, out.data() + done, static_cast<int>(size - done), 0);
            // Zero means the host closed the connection. The buffer then already has its full size
            // but is only partly filled, so it must not be used.
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool receive(std::string& body) {
        std::string header;
        if (!receive_exactly(header, 4)) return false;
        const auto size = message_length(header);
        // The size leaves out the 4 header bytes. It must be at least 4 for the result code that
        // call() reads, and the upper bound is checked before the buffer is resized to it.
        return size >= 4 && size <= kMaxMessage && receive_exactly(body, size);
    }

    // Guards socket_. The private methods do not lock; they rely on call() holding it.
    std::mutex mutex_;
    SOCKET socket_ = INVALID_SOCKET;
};

Relay& relay() {
    // Built on first use and shared by all exported functions, so no connection is made while the
    // DLL loads.
    static Relay instance;
    return instance;
}

// Runs one call; `take` reads the answer fields when the call succeeded.
template <typename Take>
LONG relayed(const Writer& request, Take&& take) {
    // Only a starting value: call() overwrites it whenever there is an answer, and without one the
    // next check returns SCARD_E_NO_SERVICE.
    LONG result = SCARD_F_INTERNAL_ERROR;
    const auto answer = relay().call(request, result);
    if (!answer) return static_cast<LONG>(SCARD_E_NO_SERVICE);
    // On an error code `take` does not run, so the caller's output variables stay as they were.
    if (result == SCARD_S_SUCCESS) {
        Reader reader(*answer);
        take(reader);
    }
    return result;
}

LONG relayed(const Writer& request) {
    return relayed(request, [](Reader&) {});
}

} // namespace

extern "C" {

LONG WINAPI SCardEstablishContext(DWORD scope, LPCVOID, LPCVOID, LPSCARDCONTEXT context) {
    // Refused before anything is sent, or the host would open a context whose handle nobody
    // receives to release it.
    if (!context) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    return relayed(Writer().call(Call::establish).u32(scope),
                   [&](Reader& r) { *context = static_cast<SCARDCONTEXT>(r.u64()); });
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT context) {
    return relayed(Writer().call(Call::release).u64(context));
}

// The size query (no buffer) and the fetch into a caller's buffer; the
// SCARD_AUTOALLOCATE form is not used by the program and not offered.
LONG WINAPI SCardListReadersA(SCARDCONTEXT context, LPCSTR, LPSTR readers, LPDWORD length) {
    if (!length || *length == SCARD_AUTOALLOCATE) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    std::string names;
    const LONG result = relayed(Writer().call(Call::list_readers).u64(context),
                                [&](Reader& r) { names = r.rest(); });
    if (result != SCARD_S_SUCCESS) return result;
    // The capacity is saved before *length is overwritten with the size needed. For 30 bytes of
    // names and room for 20, the caller gets SCARD_E_INSUFFICIENT_BUFFER and 30 in *length, enough
    // to retry.
    const DWORD capacity = *length;
    *length = static_cast<DWORD>(names.size());
    if (!readers) return result;
    if (capacity < names.size()) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    // Copied by size, as the list is a multi-string with zero bytes between the names.
    std::memcpy(readers, names.data(), names.size());
    return result;
}

LONG WINAPI SCardConnectA(SCARDCONTEXT context, LPCSTR reader, DWORD share, DWORD protocols,
                          LPSCARDHANDLE card, LPDWORD active_protocol) {
    if (!reader || !card || !active_protocol) return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    // The lambda takes the fields in the order they stand in the answer, handle first and then
    // protocol; swapping the two reads would garble both.
    return relayed(Writer().call(Call::connect).u64(context).u32(share).u32(protocols).bytes(reader),
                   [&](Reader& r) {
                       *card = static_cast<SCARDHANDLE>(r.u64());
                       *active_protocol = r.u32();
                   });
}

LONG WINAPI SCardTransmit(SCARDHANDLE card, LPCSCARD_IO_REQUEST send_pci, LPCBYTE command,
                          DWORD command_length, LPSCARD_IO_REQUEST, LPBYTE answer,
                          LPDWORD answer_length) {
    if (!send_pci || !command || !answer || !answer_length)
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    const std::string_view apdu(reinterpret_cast<const char*>(command), command_length);
    std::string received;
    // On input *answer_length is the caller's capacity, which the host is told; it becomes the
    // real length only after success.
    const LONG result = relayed(Writer()
                                    .call(Call::transmit)
                                    .u64(card)
                                    .u32(send_pci->dwProtocol)
                                    .u32(*answer_length)
                                    .bytes(apdu),
                                [&](Reader& r) { received = r.rest(); });
    if (result != SCARD_S_SUCCESS) return result;
    // Checked here as well, so that an answer larger than the capacity sent is not copied past the
    // caller's buffer. Unlike in SCardListReadersA, *answer_length then stays unchanged.
    if (received.size() > *answer_length) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    std::memcpy(answer, received.data(), received.size());
    *answer_length = static_cast<DWORD>(received.size());
    return result;
}

// A reader's escape or IOCTL, relayed as it is: pcsc-lite's driver answers it
// (vpcd takes none, as a CCID driver without escapes enabled).
LONG WINAPI SCardControl(SCARDHANDLE card, DWORD code, LPCVOID command, DWORD command_length, LPVOID answer,
                         DWORD answer_capacity, LPDWORD answer_length) {
    // Null pointers are accepted where the matching length is 0, so a control code can go without
    // input or without room for output.
    if (!answer_length || (command_length && !command) || (answer_capacity && !answer))
        return static_cast<LONG>(SCARD_E_INVALID_PARAMETER);
    const std::string_view sent(static_cast<const char*>(command), command_length);
    std::string received;
    const LONG result = relayed(Writer().call(Call::control).u64(card).u32(code).u32(answer_capacity).bytes(sent),
                                [&](Reader& r) { received = r.rest(); });
    if (result != SCARD_S_SUCCESS) return result;
    if (received.size() > answer_capacity) return static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER);
    // An empty answer may come with a null buffer, which memcpy must not be given even for 0
    // bytes.
    if (!received.empty()) std::memcpy(answer, received.data(), received.size());
    *answer_length = static_cast<DWORD>(received.size());
    return result;
}

LONG WINAPI SCardDisconnect(SCARDHANDLE card, DWORD disposition) {
    // The answer carries nothing beyond its result code, so the overload without a reader is
    // enough.
    return relayed(Writer().call(Call::disconnect).u64(card).u32(disposition));
}

} // extern "C"
