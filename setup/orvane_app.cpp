#include "setup/orvane_app.h"

#include "nfc_reader/log.h"
#include "setup/attendance_client.h"
#include "setup/delivery.h"
#include "setup/settings_dialog.h"
#include "setup/tray_texts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

auto tray_log() { return named_logger("orvane"); }

// Without a settings folder the tray still runs, on the defaults in memory.
Settings initial_config() {
    try {
        return load_config();
    } catch (const std::exception& e) {
        tray_log()->error("load_config: {}", e.what());
        return default_settings();
    }
}

} // namespace

OrvaneApp::OrvaneApp(std::vector<BackendEntry> backends) {
    auto config = initial_config();
    state_ = std::make_shared<TrayState>(
        std::make_unique<NFCReaderManager>(std::move(backends)), std::move(config));
    setIcon(create_icon());
    setToolTip("Orvane");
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
    menu_->addAction("📡 Status čitača", this, &OrvaneApp::show_status);
    menu_->addAction("⚙️ Postavke", this, &OrvaneApp::show_settings);
    menu_->addAction("🧪 Testiraj sken", this, &OrvaneApp::test_scan);
    menu_->addSeparator();
    menu_->addAction("❌ Zatvori", this, &OrvaneApp::shutdown);
    setContextMenu(menu_.get());
    connect(this, &QSystemTrayIcon::activated, this, &OrvaneApp::on_activated);
}

void OrvaneApp::detect_reader() {
    try {
        auto& manager = state_->reader_manager();
        manager.detect();
        auto label = reader_icon(manager.reader_type()) + " " + manager.reader_name();
        setToolTip(q("Orvane — " + label));
        tray_log()->info("reader: {} ({})", manager.reader_name(), manager.reader_type());
        // The simulated reader stands in for a missing one: say so rather than
        // announce it as a detected reader.
        if (manager.reader_kind() == ReaderKind::mock)
            show_message("Upozorenje", "NFC čitač nije pronađen. Koristi se simulirani način rada.",
                         QSystemTrayIcon::Warning);
        else
            show_message("NFC čitač detektiran", q(label));
    } catch (const std::exception& e) {
        tray_log()->error("detect_reader: {}", e.what());
    }
}

void OrvaneApp::start_worker() {
    // Notifications from the worker are queued to this object's thread and
    // dropped if it is gone by then. A card left on a PC/SC reader is reported
    // many times a second, faster than balloons can be drawn: at most one
    // notification waits, the newest, so the GUI thread never falls behind
    // (a queue of every one grew without bound and kept it busy for minutes).
    struct Pending {
        std::mutex mutex;
        std::optional<std::pair<QString, QString>> notice;
    };
    auto pending = std::make_shared<Pending>();
    state_->set_notify([this, pending](const std::string& title, const std::string& text) {
        {
            std::lock_guard lock(pending->mutex);
            const bool waiting = pending->notice.has_value();
            pending->notice = std::pair{q(title), q(text)};
            if (waiting) return;
        }
        QMetaObject::invokeMethod(
            this,
            [this, pending] {
                std::optional<std::pair<QString, QString>> notice;
                {
                    std::lock_guard lock(pending->mutex);
                    notice.swap(pending->notice);
                }
                if (notice) show_message(notice->first, notice->second);
            },
            Qt::QueuedConnection);
    });
    std::promise<void> done;
    worker_done_ = done.get_future();
    worker_ = std::thread([state = state_, done = std::move(done)]() mutable {
        scan_loop(state);
        done.set_value();
    });
}

void OrvaneApp::show_message(const QString& title, const QString& text,
                             QSystemTrayIcon::MessageIcon icon) {
    showMessage(title, text, icon, 5000);
}

void OrvaneApp::on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show_status();
}

void OrvaneApp::show_status() {
    if (status_open_) return; // one status window at a time
    status_open_ = true;
    const auto& manager = state_->reader_manager();
    auto text = join_lines(status_lines(manager.reader_name(), manager.reader_type(), config(), queued_reports()));
    QMessageBox::information(nullptr, "Orvane — Status", q(text));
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
        tray_log()->error("save_config: {}", e.what());
        QMessageBox::warning(nullptr, "Greška",
                             "Postavke nije moguće spremiti u datoteku. "
                             "Vrijede samo do zatvaranja programa.");
    }
}

void OrvaneApp::test_scan() {
    auto uid = state_->reader_manager().read_card(15.0);
    if (!uid || uid->empty()) {
        show_message("Test sken", "Nema kartice. Prislonite karticu na čitač.");
        return;
    }
    std::optional<nlohmann::ordered_json> result;
    try {
        result = send_scan(*uid);
    } catch (const std::exception& e) {
        tray_log()->error("test_scan: {}", e.what());
    }
    show_message("Test sken uspješan", q(test_scan_text(*uid, result)));
}

void OrvaneApp::shutdown() {
    state_->stop();
    state_->reader_manager().close();
    QCoreApplication::quit();
}

} // namespace orvane
