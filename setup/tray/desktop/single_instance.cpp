#include "setup/tray/desktop/single_instance.h"

#include "nfc_reader/common/log.h"
#include "setup/files/durable_file.h"
#include "setup/settings/settings.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orvane {

namespace {

constexpr char show_request[] = "show\n";
constexpr char quit_request[] = "quit\n";

QString q_path(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

#ifndef _WIN32
// $XDG_RUNTIME_DIR when it is this user's alone, as its standard demands.
std::optional<std::filesystem::path> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return std::nullopt;
    struct stat st {};
    if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::filesystem::path(runtime);
}
#endif

// A folder only this user can write, so that nobody else can hold the lock or
// answer on the socket: never the shared temp folder. Empty when there is none.
QString private_folder(std::string& problem) {
#ifndef _WIN32
    if (auto runtime = runtime_folder()) return q_path(*runtime);
#endif
    try {
        return q_path(prepare_settings_folder());
    } catch (const std::exception& e) {
        problem = e.what();
#ifdef _WIN32
        return QDir::tempPath();  // the user's own there
#else
        return {};
#endif
    }
}

} // namespace

#ifdef _WIN32
// Requests come on the pipe's thread; the signals go out on this object's.
void deliver(SingleInstance* instance, const std::string& data);
#endif

QString SingleInstance::default_key() {
    // USERNAME on Windows, USER elsewhere; APPDATA also keeps test runs apart.
    auto user = qEnvironmentVariable("USERNAME", qEnvironmentVariable("USER"));
    return user + '\n' + qEnvironmentVariable("APPDATA");
}

SingleInstance::SingleInstance(const QString& key)
    : name_("orvane-tray-" +
            QString::fromLatin1(
                QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex().left(16))),
      folder_(private_folder(folder_problem_)),
      lock_(folder_.isEmpty() ? QString() : QDir(folder_).filePath(name_ + ".lock"))
#ifdef _WIN32
      , pipe_([this](const std::string& data) { deliver(this, data); })
#endif
{
#ifdef _WIN32
    // The pipe's name waits for the lock: only its holder makes the random part.
    key_ = key;
    name_.clear();
#else
    // A path, not a bare name: Qt would put a bare one in the temp folder.
    if (!folder_.isEmpty()) name_ = QDir(folder_).filePath(name_);
#endif
    // A lock held by a live tray never goes stale; one left by a crash does,
    // because its process is gone.
    lock_.setStaleLockTime(0);
#ifndef _WIN32
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::on_connection);
#endif
}

SingleInstance::~SingleInstance() { release(); }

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
#ifdef _WIN32
    std::string problem;
    if (!listen_on_pipe(problem)) app_log()->warn("single instance: {}", problem);
#else
    // A name left behind by a crashed tray would make listen() fail.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name_))
        app_log()->warn("single instance: {}", server_.errorString().toStdString());
#endif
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
#ifdef _WIN32
    const QString name = pipe_name(PipeSecret::read);
    return !name.isEmpty() && send_instance_request(name, request, 1000);
#else
    QDeadlineTimer deadline(1000);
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
#endif
}

#ifdef _WIN32
// This user's SID and session, then the key and the random part; the key alone
// when the settings folder (and with it the random part) cannot be had.
QString SingleInstance::pipe_name(PipeSecret use) const {
    const QString secret = instance_pipe_secret(use);
    return instance_pipe_path(secret.isEmpty() ? key_ : key_ + '\n' + secret);
}

bool SingleInstance::listen_on_pipe(std::string& problem) {
    name_ = pipe_name(PipeSecret::read_or_make);
    if (name_.isEmpty()) {
        problem = "this user's SID is not known";
        return false;
    }
    if (pipe_.listen(name_, &problem)) return true;
    // Someone who learnt the name made it first: a new random part, which the
    // next start reads.
    const QString renewed = pipe_name(PipeSecret::make_new);
    if (renewed == name_) return false;
    name_ = renewed;
    problem.clear();
    return pipe_.listen(name_, &problem);
}

void deliver(SingleInstance* instance, const std::string& data) {
    const bool show = data.find("show") != std::string::npos;
    const bool quit = data.find("quit") != std::string::npos;
    QMetaObject::invokeMethod(instance, [instance, show, quit] {
        if (show) emit instance->activation_requested();
        if (quit) emit instance->quit_requested();
    }, Qt::QueuedConnection);
}
#endif

void SingleInstance::on_connection() {
#ifndef _WIN32
    while (auto* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            auto data = socket->readAll();
            if (data.contains("show")) emit activation_requested();
            if (data.contains("quit")) emit quit_requested();
        });
    }
#endif
}

void SingleInstance::release() {
#ifdef _WIN32
    pipe_.close();
#else
    server_.close();
#endif
    if (lock_.isLocked()) lock_.unlock();
}

} // namespace orvane
