#include "setup/tray/orvane_app.h"

#include "nfc_reader/common/log.h"
#include "setup/service/attendance_client.h"
#include "setup/service/delivery.h"
#include "setup/tray/notification_markup.h"
#include "setup/tray/scan_worker.h"
#include "setup/tray/settings_dialog.h"
#include "setup/tray/tray_texts.h"
#include "setup/tray/ui_texts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

namespace orvane {

using namespace ui_text;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// What reaches the screen carries no character that hides or reorders text
// (reader names come from the device, answers from the service).
QString shown(const QString& text) { return q(shown_text(text.toStdString())); }

// Without a settings folder the tray still runs, on the defaults in memory.
Settings initial_config() {
    try {
        return load_config();
    } catch (const std::exception& e) {
        app_log()->error("load_config: {}", e.what());
        return default_settings();
    }
}

} // namespace

OrvaneApp::OrvaneApp(std::vector<BackendEntry> backends) {
    auto config = initial_config();
    state_ = std::make_shared<TrayState>(
        std::make_unique<NFCReaderManager>(std::move(backends)), std::move(config));
    setIcon(create_icon());
    setToolTip(kTrayTooltip);
    setup_menu();
    show();
    detect_reader();
    start_worker();
}

OrvaneApp::~OrvaneApp() {
    state_->set_notify(nullptr);
    state_->stop();
    state_->reader_manager().close();
    // The process normally ends without destructors (see run_tray); here the
    // worker gets a moment to leave, and keeps the shared state if it cannot.
    if (worker_done_.wait_for(std::chrono::seconds(3)) == std::future_status::ready)
        worker_.join();
    else
        worker_.detach();
}

QIcon OrvaneApp::create_icon() {
    QPixmap pixmap(32, 32);
    pixmap.fill(QColor("#2563eb"));
    return QIcon(pixmap);
}

void OrvaneApp::setup_menu() {
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(kMenuStatus, this, &OrvaneApp::show_status);
    menu_->addAction(kMenuSettings, this, &OrvaneApp::show_settings);
    menu_->addAction(kMenuTestScan, this, &OrvaneApp::test_scan);
    menu_->addSeparator();
    menu_->addAction(kMenuQuit, this, &OrvaneApp::shutdown);
    setContextMenu(menu_.get());
    connect(this, &QSystemTrayIcon::activated, this, &OrvaneApp::on_activated);
}

void OrvaneApp::detect_reader() {
    try {
        auto& manager = state_->reader_manager();
        manager.detect();
        auto label = reader_icon(manager.reader_type()) + " " + manager.reader_name();
        setToolTip(shown(q(kTrayTooltipPrefix + label)));
        app_log()->info("reader: {} ({})", manager.reader_name(), manager.reader_type());
        // The simulated reader stands in for a missing one: say so rather than
        // announce it as a detected reader.
        if (manager.reader_kind() == ReaderKind::mock)
            show_message(kWarningTitle, kNoReaderFound, QSystemTrayIcon::Warning);
        else
            show_message(kReaderDetected, q(label));
    } catch (const std::exception& e) {
        app_log()->error("detect_reader: {}", e.what());
    }
}

void OrvaneApp::start_worker() {
    // Notifications wait in the mailbox; the queued call that shows them is
    // dropped if this object is gone by then.
    state_->set_notify([this](const std::string& title, const std::string& text) { queue_notice(title, text); });
    std::promise<void> done;
    worker_done_ = done.get_future();
    worker_ = std::thread([state = state_, done = std::move(done)]() mutable {
        scan_loop(state);
        done.set_value();
    });
}

void OrvaneApp::queue_notice(const std::string& title, const std::string& text) {
    if (notices_.post({title, text}))
        QMetaObject::invokeMethod(this, [this] { show_waiting_notice(); }, Qt::QueuedConnection);
}

void OrvaneApp::show_waiting_notice() {
    if (auto notice = notices_.take()) show_message(q(notice->title), q(notice->text));
}

void OrvaneApp::show_message(const QString& title, const QString& text,
                             QSystemTrayIcon::MessageIcon icon) {
    // Plain text everywhere: a notification server that reads markup gets it escaped.
    const QString body = shown(text);
    showMessage(title, notifications_take_markup() ? body.toHtmlEscaped() : body, icon, 5000);
}

void OrvaneApp::on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show_status();
}

void OrvaneApp::show_status() {
    if (status_open_) return; // one status window at a time
    status_open_ = true;
    const auto& manager = state_->reader_manager();
    auto text = join_lines(status_lines(manager.reader_name(), manager.reader_type(), config(), queued_reports()));
    QMessageBox box(QMessageBox::Information, kStatusTitle, shown(q(text)), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);  // a reader name in markup stays text
    box.exec();
    status_open_ = false;
}

void OrvaneApp::show_settings() {
    SettingsDialog dialog(config());
    if (dialog.exec() != QDialog::Accepted) return;
    save_settings(dialog.get_config());
}

void OrvaneApp::save_settings(const Settings& settings) {
    state_->replace_config(settings);
    try {
        save_config(settings);
    } catch (const std::exception& e) {
        app_log()->error("save_config: {}", e.what());
        QMessageBox::warning(nullptr, kErrorTitle, kSettingsNotSaved);
    }
}

void OrvaneApp::test_scan() {
    auto uid = state_->reader_manager().read_card(15.0);
    if (!uid || uid->empty()) {
        show_message(kTestScanTitle, kNoCard);
        return;
    }
    std::optional<nlohmann::ordered_json> result;
    try {
        result = send_scan(*uid);
    } catch (const std::exception& e) {
        app_log()->error("test_scan: {}", e.what());
    }
    show_message(kTestScanDone, q(test_scan_text(*uid, result)));
}

void OrvaneApp::shutdown() {
    state_->stop();
    state_->reader_manager().close();
    QCoreApplication::quit();
}

} // namespace orvane
