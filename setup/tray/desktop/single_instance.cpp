#include "setup/tray/desktop/single_instance.h"

#include "nfc_reader/common/log.h"
#include "setup/tray/desktop/single_instance_channel.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

#include <string>

namespace orvane {

namespace {

constexpr char show_request[] = "show\n";
constexpr char quit_request[] = "quit\n";

// orvane-tray-<hash of key>: the lock's name and, on POSIX, the socket's.
QString instance_name(const QString& key) {
    return "orvane-tray-" +
           QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}

} // namespace

QString SingleInstance::default_key() {
    // USERNAME on Windows, USER elsewhere; APPDATA also keeps test runs apart.
    auto user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER"));
    return user + '\n' + qEnvironmentVariable("APPDATA");
}

SingleInstance::SingleInstance(const QString& key)
    : folder_(instance_folder(folder_problem_)),
      lock_(folder_.isEmpty() ? QString() : QDir(folder_).filePath(instance_name(key) + ".lock")),
      channel_(make_instance_channel(key, instance_name(key), folder_, this,
                                     [this](const QByteArray& data) { on_request(data); })) {
    // A lock held by a live tray never goes stale; one left by a crash does,
    // because its process is gone.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() { release(); }

QString SingleInstance::server_path() const { return channel_->path(); }

bool SingleInstance::claim() {
    // Better one tray too many than none.
    if (folder_.isEmpty()) {
        app_log()->warn("single instance: no private folder for the lock ({}); running without the check",
                        folder_problem_);
        return true;
    }
    if (!lock_.tryLock(0)) {
        if (lock_.error() != QLockFile::LockFailedError) {
            app_log()->warn("single instance: cannot create the lock in {}; running without the check",
                            folder_.toStdString());
            return true;
        }
        if (!take_over_silent_lock()) return false;
    }
    std::string problem;
    if (!channel_->listen(problem)) app_log()->warn("single instance: {}", problem);
    return true;
}

bool SingleInstance::take_over_silent_lock() {
    qint64 pid = 0;
    QString host, app;
    lock_.getLockInfo(&pid, &host, &app);
    if (ask_running_instance(show_request)) {
        app_log()->info("single instance: a tray runs already (pid {}) and was asked for its status window; "
                        "this one exits", pid);
        return false;
    }
    // Nobody answers: the pid recorded may be alive again as another process
    // (after a power cut, a forced end, a restart of wine). A lock that a live
    // tray still holds cannot be removed (an flock on POSIX, an open handle on
    // Windows), so that one keeps it.
    lock_.removeStaleLockFile();
    if (!lock_.tryLock(0)) {
        app_log()->info("single instance: a tray runs already (pid {}) and did not answer; this one exits", pid);
        return false;
    }
    app_log()->warn("single instance: the lock of pid {} had nobody answering within a second; taken over", pid);
    return true;
}

SingleInstance::QuitResult SingleInstance::quit_running(int timeout_ms, const QString& key) {
    SingleInstance probe(key);
    if (probe.lock_.tryLock(0)) return QuitResult::none_running;
    if (probe.lock_.error() != QLockFile::LockFailedError) return QuitResult::none_running;
    if (!probe.ask_running_instance(quit_request)) return QuitResult::still_running;
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (probe.lock_.tryLock(0)) return QuitResult::ended;
        QThread::msleep(50);
    }
    return QuitResult::still_running;
}

bool SingleInstance::ask_running_instance(const char* request) {
    // The first tray may hold the lock a moment before it listens; one that
    // does not answer within a second is taken for gone.
    return channel_->send(request);
}

void SingleInstance::on_request(const QByteArray& data) {
    if (data.contains("show")) emit activation_requested();
    if (data.contains("quit")) emit quit_requested();
}

void SingleInstance::release() {
    channel_->close();
    if (lock_.isLocked()) lock_.unlock();
}

} // namespace orvane
