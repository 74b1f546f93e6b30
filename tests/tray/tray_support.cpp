#include "tray_support.h"

#include "setup/tray/texts/qt_translation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace orvane::test {

// Does not wake a read that is already waiting: the card is seen by the next read_card().
void ReaderScript::put(const std::string& uid) {
    std::lock_guard lock(mutex);
    card = uid;
}

namespace {

class ScriptedReader : public ReaderBackend {
public:
    ScriptedReader(std::shared_ptr<ReaderScript> script, std::string name)
        : script_(std::move(script)), name_(std::move(name)) {}

    bool open() override { return true; }
    std::optional<std::string> read_card(double timeout) override {
        ++script_->reads;
        std::unique_lock lock(script_->mutex);
        if (script_->card) return script_->card;
        if (script_->wait_when_empty)
            script_->changed.wait_for(lock, std::chrono::duration<double>(timeout),
                                      [this] { return script_->interrupted; });
        return std::nullopt;
    }
    void close() override { script_->closed = true; }
    std::string display_name() const override { return name_; }
    bool lost() const override { return script_->lost; }
    void interrupt() noexcept override {
        {
            std::lock_guard lock(script_->mutex);
            script_->interrupted = true;
        }
        script_->changed.notify_all();
    }

private:
    std::shared_ptr<ReaderScript> script_;
    std::string name_;
};

// One QApplication for the whole test program, made when tests start
// running (listing them needs no display).
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // QApplication keeps references to argc and argv, so they must live as long as it does;
        // hence the statics.
        static int argc = 1;
        static char name[] = "tray_tests";
        static char* argv[] = {name, nullptr};
        static auto* app = new QApplication(argc, argv);
        // Closing the last dialog must not end the event loop the tests still need.
        app->setQuitOnLastWindowClosed(false);
        orvane::install_qt_translation();  // as tray mode does
    }
};

// Runs during static initialisation, before RUN_ALL_TESTS(). gtest takes ownership of the
// environment and deletes it.
const auto* const qt_environment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

std::vector<BackendEntry> scripted_backends(const std::shared_ptr<ReaderScript>& script,
                                            ReaderKind kind, const std::string& name) {
    // The factory holds its own copy of the shared pointer, so each reader it makes obeys the same
    // script.
    return {BackendEntry{kind, [script, name] { return std::make_unique<ScriptedReader>(script, name); }}};
}

namespace {

bool is_balloon(const QObject* object) { return qstrcmp(object->metaObject()->className(), "QBalloonTip") == 0; }

Balloon balloon_of(const QWidget* tip) {
    Balloon balloon;
    for (auto* label : tip->findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        (label->font().bold() ? balloon.title : balloon.text) = label->text();
        if (!label->font().bold()) balloon.text_format = label->textFormat();
    }
    return balloon;
}

} // namespace

std::optional<Balloon> visible_balloon() {
    for (auto* w : QApplication::topLevelWidgets())
        if (is_balloon(w) && w->isVisible()) return balloon_of(w);
    return std::nullopt;
}

BalloonLog::BalloonLog() { QApplication::instance()->installEventFilter(this); }

BalloonLog::~BalloonLog() { QApplication::instance()->removeEventFilter(this); }

std::size_t BalloonLog::count(const QString& title) const {
    return static_cast<std::size_t>(
        std::count_if(shown_.begin(), shown_.end(), [&](const Balloon& b) { return b.title == title; }));
}

bool BalloonLog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show && watched->isWidgetType() && is_balloon(watched))
        shown_.push_back(balloon_of(static_cast<QWidget*>(watched)));
    return false;
}

std::optional<Balloon> wait_for_balloon(const QString& title, int timeout_ms) {
    std::optional<Balloon> found;
    bool seen = QTest::qWaitFor(
        [&] {
            found = visible_balloon();
            return found && found->title == title;
        },
        timeout_ms);
    // After a time-out `found` may still hold a balloon with another title, which must not be
    // returned.
    return seen ? found : std::nullopt;
}

QWidget* tray_icon_widget() {
    for (auto* w : QApplication::topLevelWidgets())
        if (qstrcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
    return nullptr;
}

// The deadline is counted in timer ticks: 8000 ms at 10 ms each is 800 calls of poll(). Time in
// which the event loop does not run is not counted.
ModalScript::ModalScript(std::vector<Handler> handlers, int deadline_ms)
    : handlers_(handlers.begin(), handlers.end()), left_ms_(deadline_ms) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalScript::~ModalScript() { timer_.stop(); }

void ModalScript::poll() {
    left_ms_ -= timer_.interval();
    auto* modal = QApplication::activeModalWidget();
    if (left_ms_ <= 0) {
        // One dialog is rejected per tick, the topmost first; the timer stops once none is left.
        // Unused handlers stay queued, so done() remains false.
        if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
        if (!modal) timer_.stop();
        return;
    }
    // A nested dialog that its handler has just closed is hidden but still
    // alive (its exec() has not returned yet): the dialog below it is on top
    // again meanwhile, and still in the hands of its own handler.
    if (!modal || modal == last_ || handlers_.empty() || !modal->isVisible() || in_handler(modal)) return;
    // A QPointer turns null when its widget is destroyed, so a new dialog at the same address
    // still counts as new.
    last_ = modal;
    auto handler = std::move(handlers_.front());
    // Removed before it runs: done() means that the last handler was handed out, not that it has
    // finished.
    handlers_.pop_front();
    // From a fresh event so that a handler opening a nested dialog does not
    // stall this poll timer.
    QTimer::singleShot(0, modal, [handler, modal, handling = handling_] {
        // The list is captured as a shared pointer, so it outlives this object if a handler is
        // still running. Nested handlers finish in reverse order, which makes pop_back() remove
        // the right entry.
        handling->emplace_back(modal);
        handler(modal);
        handling->pop_back();
    });
}

bool ModalScript::in_handler(const QWidget* modal) const {
    return std::any_of(handling_->begin(), handling_->end(),
                       [modal](const QPointer<QWidget>& w) { return w == modal; });
}

TrayProcess::TrayProcess(const QStringList& args) { start(ORVANE_EXE, args); }

TrayProcess::~TrayProcess() {
    if (state() != QProcess::NotRunning) {
        kill();
        waitForFinished();
    }
}

const QString& TrayProcess::log() {
    // Reading drains the channel, so the text is accumulated here for later calls.
    stderr_ += QString::fromUtf8(readAllStandardError());
    return stderr_;
}

bool TrayProcess::wait_started(int timeout_ms) {
    // Searches the whole text so far, so a line that arrives in two pieces is still found.
    return QTest::qWaitFor([&] { return log().contains("orvane: reader: "); }, timeout_ms);
}

bool wait_for_tray() {
    return QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 20000);
}

void click_button(QWidget* window, const QString& text) {
    for (auto* button : window->findChildren<QAbstractButton*>()) {
        // findChildren() also descends into nested dialogs, hence the window() test. Mnemonic
        // marks are dropped: "&Yes" matches "Yes".
        if (button->window() == window && button->text().remove('&') == text) {
            button->click();
            return;
        }
    }
    ADD_FAILURE() << "no button " << text.toStdString();
}

QString box_text(QWidget* box) {
    auto* message_box = qobject_cast<QMessageBox*>(box);
    return message_box ? message_box->text() : QString();
}

} // namespace orvane::test
