#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>
#include <string>

namespace orvane {

class InstanceChannel;

// One tray per user session. The first start holds a lock file and listens on
// a local socket, both in a folder only this user can write ($XDG_RUNTIME_DIR
// or the settings folder on POSIX); a later start asks it to show itself and
// steps aside, and `orvane quit` (an installer's upgrade) asks it to quit.
// Without such a folder there is no check. The lock's folder and the channel
// differ per platform (single_instance_channel.h).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `key` tells sessions apart; the default is the user and settings folder.
    explicit SingleInstance(const QString& key = default_key());
    ~SingleInstance() override;

    // True when this process is the first one, or when the lock's holder did
    // not answer within a second and the lock was taken over. Otherwise the
    // running one has been asked to open its status window, and this one
    // should exit.
    bool claim();
    // Gives up the lock and the socket name (for an exit without destructors).
    void release();

    static QString default_key();
    // The listening socket's full path (on Windows \\.\pipe\<name>).
    QString server_path() const;

    enum class QuitResult { ended, none_running, still_running };
    // Asks the running tray to quit and waits until it has let go of its lock.
    static QuitResult quit_running(int timeout_ms, const QString& key = default_key());

signals:
    void activation_requested();
    void quit_requested();

private:
    bool ask_running_instance(const char* request);
    // The lock is taken: true when this start may run after all, because
    // nobody answered for it and it could be taken over.
    bool take_over_silent_lock();
    void on_request(const QByteArray& data);

    std::string folder_problem_;  // why there is no private folder
    QString folder_;              // where the lock lives; empty when no private one exists
    QLockFile lock_;
    std::unique_ptr<InstanceChannel> channel_;
};

} // namespace orvane
