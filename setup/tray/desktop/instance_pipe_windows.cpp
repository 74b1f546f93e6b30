#include "setup/tray/desktop/instance_pipe_windows.h"

#include "setup/files/durable_file.h"
#include "setup/settings/settings.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "nfc_reader/common/windows_api.h"
#include <sddl.h>

namespace orvane {

namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept {
        if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};
using Handle = std::unique_ptr<void, HandleCloser>;
struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// The TOKEN_USER of a process token; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

QString own_sid_text() {
    auto user = token_user(GetCurrentProcess());
    if (user.empty()) return {};
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid_of(user), &text)) return {};
    std::unique_ptr<void, LocalFreer> owned(text);
    return QString::fromWCharArray(text);
}

// An access list that lets this user alone open the pipe (no one else, not
// even to read its state).
struct UserOnly {
    std::unique_ptr<void, LocalFreer> descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    bool made(const QString& sid) {
        const std::wstring sddl = (QStringLiteral("D:P(A;;GA;;;") + sid + ')').toStdWString();
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
            return false;
        descriptor.reset(raw);
        attributes.lpSecurityDescriptor = raw;
        return true;
    }
};

constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;

HANDLE make_instance(const std::wstring& path, bool first) {
    UserOnly access;
    if (!access.made(own_sid_text())) return INVALID_HANDLE_VALUE;
    return CreateNamedPipeW(path.c_str(),
                            PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            kPipeMode, PIPE_UNLIMITED_INSTANCES, 0, 512, 0, &access.attributes);
}

// The process at the server end of `pipe` runs as this user.
bool server_is_this_user(HANDLE pipe) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return false;
    auto theirs = token_user(process.get());
    auto ours = token_user(GetCurrentProcess());
    return !theirs.empty() && !ours.empty() && EqualSid(sid_of(theirs), sid_of(ours));
}

constexpr char kSecretFile[] = "instance-pipe.key";
constexpr std::size_t kSecretLength = 32;  // 128 random bits as hex

bool well_formed_secret(const std::string& text) {
    return text.size() == kSecretLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

QString instance_pipe_secret(PipeSecret use) {
    try {
        const auto folder = settings_folder_handle();
        if (use != PipeSecret::make_new) {
            const auto kept = read_own_file(*folder, kSecretFile, 256).text;
            if (kept && well_formed_secret(*kept)) return QString::fromStdString(*kept);
            if (use == PipeSecret::read) return {};
        }
        std::array<quint32, kSecretLength / 8> random{};
        QRandomGenerator::system()->fillRange(random.data(), random.size());
        const std::string secret =
            QByteArray(reinterpret_cast<const char*>(random.data()), sizeof random).toHex().toStdString();
        replace_file(*folder, kSecretFile, secret);
        return QString::fromStdString(secret);
    } catch (const std::exception&) {
        return {};
    }
}

QString instance_pipe_path(const QString& tag) {
    const QString sid = own_sid_text();
    DWORD session = 0;
    if (sid.isEmpty() || !ProcessIdToSessionId(GetCurrentProcessId(), &session)) return {};
    const QString hashed =
        QString::fromLatin1(QCryptographicHash::hash(tag.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
    return QStringLiteral("\\\\.\\pipe\\orvane-tray-") + sid + '-' + QString::number(session) + '-' + hashed;
}

InstancePipeServer::InstancePipeServer(std::function<void(const std::string&)> on_request)
    : on_request_(std::move(on_request)) {}

InstancePipeServer::~InstancePipeServer() { close(); }

bool InstancePipeServer::listen(const QString& path, std::string* problem) {
    close();
    path_ = path.toStdWString();
    // Someone serves this name already (wine does not refuse a second first
    // instance; Windows does, below).
    if (WaitNamedPipeW(path_.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        *problem = "the pipe's name is taken by another process";
        return false;
    }
    HANDLE first = make_instance(path_, true);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *problem = error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY
                       ? "the pipe's name is taken by another process"
                       : "cannot create the pipe (error " + std::to_string(error) + ")";
        return false;
    }
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this, first] { serve(first); });
    return true;
}

// Waits for `io` (overlapped on `pipe`) or the stop event, at most `timeout_ms`;
// false when stopped, timed out or failed (the I/O is then cancelled).
bool InstancePipeServer::finished(void* pipe, OVERLAPPED& io, DWORD timeout_ms) {
    const HANDLE events[] = {io.hEvent, stop_};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, timeout_ms);
    DWORD bytes = 0;
    if (woke == WAIT_OBJECT_0 && GetOverlappedResult(pipe, &io, &bytes, FALSE)) return true;
    CancelIo(pipe);
    GetOverlappedResult(pipe, &io, &bytes, TRUE);  // the I/O is over before `io` goes
    return false;
}

void InstancePipeServer::serve(void* first) {
    Handle pipe(first);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
        OVERLAPPED io{};
        io.hEvent = event.get();
        ResetEvent(io.hEvent);
        if (!ConnectNamedPipe(pipe.get(), &io)) {
            const DWORD error = GetLastError();
            // Connected before we asked (and perhaps gone again, its request
            // still in the pipe): served as any other.
            if (error == ERROR_IO_PENDING) {
                if (!finished(pipe.get(), io, INFINITE)) continue;  // stopped (the loop ends) or failed
            } else if (error != ERROR_PIPE_CONNECTED && error != ERROR_NO_DATA) {
                DisconnectNamedPipe(pipe.get());
                Sleep(50);
                continue;
            }
        }
        // The next instance before this one goes: the name never lapses.
        Handle next(make_instance(path_, false));
        // A request is a few bytes sent at once; a client that says nothing is let go.
        std::string request;
        char buffer[64];
        for (;;) {
            OVERLAPPED read{};
            read.hEvent = event.get();
            ResetEvent(read.hEvent);
            DWORD got = 0;
            if (!ReadFile(pipe.get(), buffer, sizeof buffer, &got, &read)) {
                if (GetLastError() != ERROR_IO_PENDING || !finished(pipe.get(), read, 1000)) break;
                GetOverlappedResult(pipe.get(), &read, &got, FALSE);
            }
            if (got == 0 || request.size() > 256) break;
            request.append(buffer, got);
        }
        DisconnectNamedPipe(pipe.get());
        if (!request.empty() && WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) on_request_(request);
        if (next.get() == INVALID_HANDLE_VALUE) return;  // cannot serve on
        pipe = std::move(next);
    }
}

void InstancePipeServer::close() {
    if (thread_.joinable()) {
        SetEvent(stop_);
        thread_.join();
    }
    if (stop_) CloseHandle(stop_);
    stop_ = nullptr;
}

bool send_instance_request(const QString& path, const char* request, int timeout_ms) {
    const std::wstring name = path.toStdWString();
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout_ms);
    while (GetTickCount64() < deadline) {
        // Identification only: a server that is not ours cannot act as us.
        Handle pipe(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
        if (pipe.get() == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_PIPE_BUSY) WaitNamedPipeW(name.c_str(), 200);
            else Sleep(50);
            continue;
        }
        if (!server_is_this_user(pipe.get())) return false;
        const DWORD size = static_cast<DWORD>(std::strlen(request));
        DWORD written = 0;
        // No flush: the bytes stay in the pipe for the server after we close.
        return WriteFile(pipe.get(), request, size, &written, nullptr) && written == size;
    }
    return false;
}

} // namespace orvane
