#pragma once

// Test helpers for tray mode under a real X display and tray host.
#include "nfc_reader/reader_manager.h"

#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// What a scripted reader does: a card lying on it (or none), and whether an
// empty read waits out its time-out like a USB front-end.
struct ReaderScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> card;
    bool wait_when_empty = false;
    bool interrupted = false;
    std::atomic<int> reads{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> lost{false};  // the device stopped answering

    void put(const std::string& uid);
};

// Detection list with one scripted backend of `kind`.
std::vector<BackendEntry> scripted_backends(const std::shared_ptr<ReaderScript>& script,
                                            ReaderKind kind = ReaderKind::pcsc,
                                            const std::string& name = "Test Reader 00 00");

// An empty detection list: the simulated reader.
inline std::vector<BackendEntry> no_reader() { return {}; }

struct Balloon {
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;  // how the text's label reads it
};
// The balloon shown now, if any.
std::optional<Balloon> visible_balloon();
// Every balloon shown while it lives, in order: each showMessage makes a
// balloon widget of its own, so one that says the same as the last is seen too.
class BalloonLog : public QObject {
public:
    BalloonLog();
    ~BalloonLog() override;
    const std::vector<Balloon>& shown() const { return shown_; }
    std::size_t count(const QString& title) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<Balloon> shown_;
};
// Waits for a balloon titled `title`.
std::optional<Balloon> wait_for_balloon(const QString& title, int timeout_ms = 5000);

// The tray icon's own widget (a click on it is what a user does).
QWidget* tray_icon_widget();

// Answers modal windows in order: each handler gets the next new modal
// widget. Handlers run from the event loop, so they may open nested dialogs;
// a dialog whose handler is still running is not new when it is on top again
// (a nested one closed), only once that handler has returned.
// Past the deadline every modal widget left is rejected, so a missing or
// unexpected dialog fails the test instead of hanging it.
class ModalScript {
public:
    using Handler = std::function<void(QWidget*)>;
    explicit ModalScript(std::vector<Handler> handlers, int deadline_ms = 8000);
    ~ModalScript();
    bool done() const { return handlers_.empty(); }

private:
    void poll();
    bool in_handler(const QWidget* modal) const;

    std::deque<Handler> handlers_;
    QPointer<QWidget> last_;
    // The widgets whose handlers are on the stack now, innermost last.
    std::shared_ptr<std::vector<QPointer<QWidget>>> handling_ =
        std::make_shared<std::vector<QPointer<QWidget>>>();
    QTimer timer_;
    int left_ms_;
};

// The real executable, started as a user would; killed when it goes out of scope.
class TrayProcess : public QProcess {
public:
    explicit TrayProcess(const QStringList& args = {});
    ~TrayProcess() override;
    TrayProcess(const TrayProcess&) = delete;
    TrayProcess& operator=(const TrayProcess&) = delete;

    // Its own log lines on stderr so far (the log file is shared with any
    // earlier tray on the same settings folder).
    const QString& log();
    // Up once its detection has been logged.
    bool wait_started(int timeout_ms = 30000);

private:
    QString stderr_;
};

// Waits until the tray host owns the tray selection (long on a starved machine).
bool wait_for_tray();

// Clicks a dialog's own button by its text (message boxes and input dialogs);
// the buttons of a dialog open on top of it are not its own.
void click_button(QWidget* window, const QString& text);
// The text of a QMessageBox.
QString box_text(QWidget* box);

} // namespace orvane::test
