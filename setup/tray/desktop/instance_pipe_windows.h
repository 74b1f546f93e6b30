#pragma once

// The single-instance pipe on Windows, in place of QLocalServer: named pipes
// are one namespace for every user and session of the machine, so the name
// carries this user's SID and session, the server must be the first instance
// of that name (never one another user created first) and admits this user
// only, and a client talks only to a server running as this user.
#include <QString>

#include "nfc_reader/common/windows_api.h"

#include <functional>
#include <string>
#include <thread>

namespace orvane {

// \\.\pipe\orvane-tray-<user's SID>-<session id>-<tag>; empty when the user
// cannot be told.
QString instance_pipe_path(const QString& tag);

// The random part of this user's pipe name, so that no other account can know
// the name before the tray makes it: kept in the settings folder
// (instance-pipe.key, reached through the held folder and made owner-only as
// every file there). `read` only reads it; `read_or_make` makes it when there
// is none (the first start); `make_new` replaces it (the name was taken).
// Empty when the settings folder cannot be had.
enum class PipeSecret { read, read_or_make, make_new };
QString instance_pipe_secret(PipeSecret use);

class InstancePipeServer {
public:
    // `on_request` runs on the pipe's own thread with each request's bytes.
    explicit InstancePipeServer(std::function<void(const std::string&)> on_request);
    ~InstancePipeServer();
    InstancePipeServer(const InstancePipeServer&) = delete;
    InstancePipeServer& operator=(const InstancePipeServer&) = delete;

    // Creates the pipe's first instance (FILE_FLAG_FIRST_PIPE_INSTANCE, an
    // access list for this user alone) and serves it; false, with `problem`,
    // when the name is taken or the pipe cannot be made.
    bool listen(const QString& path, std::string* problem);
    void close();

private:
    void serve(void* first);
    bool finished(void* pipe, OVERLAPPED& io, DWORD timeout_ms);

    std::function<void(const std::string&)> on_request_;
    std::wstring path_;
    HANDLE stop_ = nullptr;  // set by close(): the pipe's thread leaves
    std::thread thread_;
};

// Sends `request` to the server at `path` when it runs as this user (the
// client allows identification only); false when none answered in time or
// the server is another user's.
bool send_instance_request(const QString& path, const char* request, int timeout_ms);

} // namespace orvane
