// The single-instance lock and pipe on Windows: the lock in the settings
// folder (the user's temp folder without one), the pipe one of ours.
#include "setup/tray/desktop/single_instance_channel.h"

#include "setup/settings/settings.h"
#include "setup/tray/desktop/instance_pipe_windows.h"

#include <QDir>

#include <exception>

namespace orvane {

namespace {

class PipeChannel final : public InstanceChannel {
public:
    PipeChannel(QString key, QObject* owner, std::function<void(const QByteArray&)> on_request)
        : key_(std::move(key)),
          pipe_([owner, on_request = std::move(on_request)](const std::string& data) {
              // Requests come on the pipe's thread; they are handled on the owner's.
              QMetaObject::invokeMethod(
                  owner, [on_request, bytes = QByteArray::fromStdString(data)] { on_request(bytes); },
                  Qt::QueuedConnection);
          }) {}

    bool listen(std::string& problem) override {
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

    bool send(const char* request) override {
        const QString name = pipe_name(PipeSecret::read);
        return !name.isEmpty() && send_instance_request(name, request, 1000);
    }

    QString path() const override { return name_; }
    void close() override { pipe_.close(); }

private:
    // This user's SID and session, then the key and the random part; the key alone
    // when the settings folder (and with it the random part) cannot be had.
    QString pipe_name(PipeSecret use) const {
        const QString secret = instance_pipe_secret(use);
        return instance_pipe_path(secret.isEmpty() ? key_ : key_ + '\n' + secret);
    }

    QString key_;
    QString name_;  // set by listen(): only the lock's holder makes the random part
    InstancePipeServer pipe_;  // a pipe of ours: QLocalServer's lets another user take the name first
};

} // namespace

QString instance_folder(std::string& problem) {
    try {
        return QString::fromStdU16String(prepare_settings_folder().u16string());
    } catch (const std::exception& e) {
        problem = e.what();
        return QDir::tempPath();  // the user's own there
    }
}

std::unique_ptr<InstanceChannel> make_instance_channel(const QString& key, const QString&, const QString&,
                                                       QObject* owner, std::function<void(const QByteArray&)> on_request) {
    return std::make_unique<PipeChannel>(key, owner, std::move(on_request));
}

} // namespace orvane
