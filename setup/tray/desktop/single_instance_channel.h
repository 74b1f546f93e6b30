#pragma once

// What SingleInstance does differently per platform: where its lock lives and
// the channel a later start talks to the running tray on.
// single_instance_posix.cpp: a QLocalServer socket beside the lock;
// single_instance_windows.cpp: a pipe of ours (instance_pipe_windows.h).
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace orvane {

class InstanceChannel {
public:
    virtual ~InstanceChannel() = default;

    // Starts serving requests; false, with `problem`, when it cannot.
    virtual bool listen(std::string& problem) = 0;
    // Sends `request` to the running tray; false when none took it within a
    // second or so.
    virtual bool send(const char* request) = 0;
    // The full name served on; empty before listen().
    virtual QString path() const = 0;
    virtual void close() = 0;
};

// A folder only this user can write, so that nobody else can hold the lock or
// answer on the channel: never the shared temp folder. Empty, with `problem`,
// when there is none.
QString instance_folder(std::string& problem);

// The channel for `key`, the instance's `name` (orvane-tray-<hash of key>) and
// its `folder` (that of instance_folder()). `on_request` gets each request's
// bytes on `owner`'s thread.
std::unique_ptr<InstanceChannel> make_instance_channel(const QString& key, const QString& name,
                                                       const QString& folder, QObject* owner,
                                                       std::function<void(const QByteArray&)> on_request);

} // namespace orvane
