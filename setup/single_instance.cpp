#include "setup/single_instance.h"

#include "nfc_reader/log.h"
#include "setup/settings.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <exception>
#include <filesystem>

namespace orvane {

namespace {

constexpr char show_request[] = "show\n";
constexpr char quit_request[] = "quit\n";

// In the user's own settings folder where it can be made, so that nobody else
// can hold it; else in the temp folder.
QString lock_path(const QString& name) {
    QString folder = QDir::tempPath();
    try {
        auto settings = settings_folder();
        std::filesystem::create_directories(settings);
        folder = QString::fromStdU16String(settings.u16string());
    } catch (const std::exception&) {
    }
    return QDir(folder).filePath(name + ".lock");
}

} // namespace

QString SingleInstance::default_key() {
    // USERNAME on Windows, USER elsewhere; APPDATA also keeps test runs apart.
    auto user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER"));
    return user + '\n' + qEnvironmentVariable("APPDATA");
}

SingleInstance::SingleInstance(const QString& key)
    : name_("orvane-tray-" +
            QString::fromLatin1(
                QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16))),
      lock_(lock_path(name_)) {
    // A lock held by a live tray never goes stale; one left by a crash does,
    // because its process is gone.
    lock_.setStaleLockTime(0);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
}

SingleInstance::~SingleInstance() { release(); }

bool SingleInstance::claim() {
    if (!lock_.tryLock(0)) {
        if (lock_.error() == QLockFile::LockFailedError) {
            ask_running_instance(show_request);
            return false;
        }
        // No usable temp folder: better one tray too many than none.
        named_logger("orvane")->warn("single instance: cannot create {}",
                                        lock_path(name_).toStdString());
        return true;
    }
    // A name left behind by a crashed tray would make listen() fail.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
        named_logger("orvane")->warn("single instance: {}", server_.errorString().toStdString());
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
    // The first tray may hold the lock a moment before it listens.
    QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name_);
        if (socket.waitForConnected(500)) {
            socket.write(request);
            bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(50);
    }
    return false;
}

void SingleInstance::on_connection() {
    while (auto* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            auto data = socket->readAll();
            if (data.contains("show")) emit activation_requested();
            if (data.contains("quit")) emit quit_requested();
        });
    }
}

void SingleInstance::release() {
    server_.close();
    if (lock_.isLocked()) lock_.unlock();
}

} // namespace orvane
