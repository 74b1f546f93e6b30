// The single-instance lock and socket on POSIX: both in $XDG_RUNTIME_DIR or
// the settings folder, the socket open to this user alone.
#include "setup/tray/desktop/single_instance_channel.h"

#include "setup/settings/settings.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

namespace orvane {

namespace {

QString q_path(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// $XDG_RUNTIME_DIR when it is this user's alone, as its standard demands.
std::optional<std::filesystem::path> runtime_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Unset, empty and relative values all fall through to the settings folder.
    if (!runtime || *runtime != '/') return std::nullopt;
    struct stat st {};
    // Any permission bit for group or others refuses the folder: mode 0700 passes, 0750 does not.
    if (::stat(runtime, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::filesystem::path(runtime);
}

// Serves and calls on the same socket path: the tray that holds the lock uses listen(), a later
// start uses send() and leaves its own server_ idle.
class SocketChannel final : public InstanceChannel {
public:
    SocketChannel(QString path, std::function<void(const QByteArray&)> on_request)
        : path_(std::move(path)), on_request_(std::move(on_request)) {
        QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] { take_connections(); });
    }

    // Removing the name first is sound because claim() gets here only with the lock held, so the
    // socket removed is not that of a tray still holding it.
    bool listen(std::string& problem) override {
        // A name left behind by a crashed tray would make listen() fail.
        QLocalServer::removeServer(path_);
        // Has to be set before listen(), which applies it as the socket is created.
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        if (server_.listen(path_)) return true;
        problem = server_.errorString().toStdString();
        return false;
    }

    // Retries every 50 ms, since the first tray may hold its lock before it listens. The deadline
    // is checked between tries, so a connection begun near its end may still take 500 ms and the
    // write another second. Once connected there is no second try: the write's outcome is the
    // answer. The waitFor calls block, so no event loop is needed here.
    bool send(const char* request) override {
        QDeadlineTimer deadline(1000);
        while (!deadline.hasExpired()) {
            QLocalSocket socket;
            socket.connectToServer(path_);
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

    QString path() const override { return server_.fullServerName(); }
    void close() override { server_.close(); }

private:
    void take_connections() {
        // One newConnection may stand for several waiting clients, so the queue is emptied. Each
        // socket deletes itself once its client disconnects.
        while (auto* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, &server_,
                             [this, socket] { on_request_(socket->readAll()); });
        }
    }

    QString path_;
    std::function<void(const QByteArray&)> on_request_;
    // Declared last and so destroyed first, while the callback its connections use still exists.
    QLocalServer server_;
};

} // namespace

// Gives an empty path, with `problem` filled in, when neither folder can be had; claim() then runs
// the tray without a lock or a channel.
QString instance_folder(std::string& problem) {
    if (auto runtime = runtime_folder()) return q_path(*runtime);
    try {
        return q_path(prepare_settings_folder());
    } catch (const std::exception& e) {
        problem = e.what();
        return {};
    }
}

// The key is not needed, as `name` already carries its hash, nor the owner: the server's signals
// arrive on the thread that made the channel, so the callback is called directly.
std::unique_ptr<InstanceChannel> make_instance_channel(const QString&, const QString& name, const QString& folder,
                                                       QObject*, std::function<void(const QByteArray&)> on_request) {
    // A path, not a bare name: Qt would put a bare one in the temp folder.
    const QString path = folder.isEmpty() ? name : QDir(folder).filePath(name);
    return std::make_unique<SocketChannel>(path, std::move(on_request));
}

} // namespace orvane
