#include "setup/tray/orvane_app.h"

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/attendance/attendance_client.h"
#include "setup/delivery/send_scan.h"
#include "setup/delivery/delivery.h"
#include "setup/tray/desktop/auto_start.h"
#include "setup/tray/background_call.h"
#include "setup/tray/diagnostics/diagnostics.h"
#include "setup/tray/texts/notification_markup.h"
#include "setup/tray/scan_worker.h"
#include "setup/tray/settings_dialog.h"
#include "setup/tray/texts/tray_texts.h"
#include "setup/tray/texts/ui_texts.h"
#include "setup/tray/tray_shell.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>
#include <QSysInfo>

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

struct TestScan {
    std::optional<std::string> uid;
    std::optional<nlohmann::ordered_json> result;
};

// Off the GUI thread: the read and the report may each take their time-outs.
TestScan run_test_scan(TrayState& state) {
    TestScan scan;
    scan.uid = state.reader_manager().read_card(15.0);
    if (!scan.uid || scan.uid->empty()) return scan;
    try {
        scan.result = send_scan(state.sender().delivery(), *scan.uid);
    } catch (const std::exception& e) {
        app_log()->error("test_scan: {}", log_safe(e.what()));
    }
    return scan;
}

// A path as UTF-8 (on Windows too, where string() takes the ANSI code page).
std::string path_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Where orvane.log is: the settings folder; nothing without a home.
std::optional<std::string> log_folder() {
    try {
        return path_text(settings_folder());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

OrvaneApp::OrvaneApp() : OrvaneApp(StartSettings{initial_config()}) {}

OrvaneApp::OrvaneApp(std::vector<BackendEntry> backends) : OrvaneApp(std::move(backends), initial_config()) {}

OrvaneApp::OrvaneApp(const StartSettings& start)
    : OrvaneApp(default_backends(reader_setting(start.config)), start.config) {}

OrvaneApp::OrvaneApp(std::vector<BackendEntry> backends, const Settings& config)
    : return_(std::make_shared<ReturnPath>(this)) {
    state_ = std::make_shared<TrayState>(std::make_unique<NFCReaderManager>(std::move(backends)), config);
    setIcon(create_icon(look_));
    setToolTip(kTrayTooltip);
    setup_menu();
    show();
    follow_auto_start(state_->config());
    start_self_registration();
    detect_reader();
    refresh_look();
    // The outbox is cheap to count; once a second is soon enough for a till.
    connect(&look_timer_, &QTimer::timeout, this, &OrvaneApp::refresh_look);
    look_timer_.start(1000);
    start_worker();
    watch_ = std::make_unique<ReaderWatch>(state_, kReaderLookPeriod, [this] {
        QMetaObject::invokeMethod(this, [this] { reader_changed(); }, Qt::QueuedConnection);
    });
}

OrvaneApp::~OrvaneApp() {
    return_->close();
    state_->set_notify(nullptr);
    state_->stop();
    watch_.reset();
    state_->reader_manager().close();
    // The process normally ends without destructors (see run_tray); here the
    // worker gets a moment to leave, and keeps the shared state if it cannot.
    worker_.end(std::chrono::seconds(3));
}

QIcon OrvaneApp::create_icon(TillState state) { return tray_icon(state); }

void OrvaneApp::refresh_look() {
    const std::size_t unsent = state_->sender().unsent();
    const auto& manager = state_->reader_manager();
    TillState look = TillState::ready;
    if (manager.reader_lost() || !state_->sender().delivery().open_problem().empty())
        look = TillState::attention;
    else if (manager.reader_kind() == ReaderKind::mock)
        look = TillState::no_reader;
    else if (unsent > 0)
        look = TillState::waiting;
    if (look != look_) setIcon(create_icon(look));
    look_ = look;
    std::string text = tray_tooltip(look, reader_label_, unsent);
    if (self_registration_ && self_registration_->pending()) {
        text += '\n';
        text += self_registration_->pending_text();
    }
    const auto tooltip = plain_tooltip(shown(q(text)));
    if (tooltip != toolTip()) setToolTip(tooltip);
}

void OrvaneApp::setup_menu() {
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(kMenuStatus, this, &OrvaneApp::show_status);
    menu_->addAction(kMenuSettings, this, &OrvaneApp::show_settings);
    test_scan_action_ = menu_->addAction(kMenuTestScan, this, &OrvaneApp::test_scan);
    diagnostics_action_ = menu_->addAction(kMenuDiagnostics, this, &OrvaneApp::write_diagnostics_bundle);
    menu_->addSeparator();
    menu_->addAction(kMenuQuit, this, &OrvaneApp::shutdown);
    setContextMenu(menu_.get());
    connect(this, &QSystemTrayIcon::activated, this, &OrvaneApp::on_activated);
}

void OrvaneApp::detect_reader() {
    try {
        state_->reader_manager().detect();
        show_reader(true);
    } catch (const std::exception& e) {
        app_log()->error("detect_reader: {}", log_safe(e.what()));
    }
}

void OrvaneApp::show_reader(bool announce) {
    const auto& manager = state_->reader_manager();
    const auto kind = manager.reader_type();
    const auto name = manager.reader_name();
    reader_label_ = reader_label(kind, name, !manager.reader_lost());
    refresh_look();
    if (!announce) return;
    app_log()->info("reader: {} ({})", log_safe(name), kind);
    // The simulated reader stands in for a missing one: say so rather than
    // announce it as a detected reader.
    if (manager.reader_kind() == ReaderKind::mock)
        show_message(kWarningTitle, kNoReaderFound, QSystemTrayIcon::Warning);
    else
        show_message(kReaderDetected, q(reader_label(kind, name)));
}

// A reader found later is announced as at start; a lost one shows in the tooltip.
void OrvaneApp::reader_changed() { show_reader(!state_->reader_manager().reader_lost()); }

void OrvaneApp::start_worker() {
    // Notifications wait in the mailbox; the queued call that shows them is
    // dropped if this object is gone by then.
    state_->set_notify([this](const std::string& title, const std::string& text) { queue_notice(title, text); });
    worker_.start([state = state_] { scan_loop(state); });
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
    const QString shown_body = notifications_take_markup() ? body.toHtmlEscaped() : body;
    show_balloon(*this, title, shown_body, icon);
}

void OrvaneApp::on_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick) show_status();
}

void OrvaneApp::show_status() {
    if (status_open_) return; // one status window at a time
    status_open_ = true;
    const auto& manager = state_->reader_manager();
    auto lines = status_lines(manager.reader_name(), manager.reader_type(), config(), state_->sender().unsent(),
                              !manager.reader_lost(), log_folder().value_or(""));
    if (auto line = protocol_line(config()); !line.empty()) lines.push_back(std::move(line));
    if (self_registration_ && self_registration_->pending()) lines.push_back(self_registration_->pending_text());
    if (!state_->sender().delivery().open_problem().empty()) lines.push_back(kStatusOutboxUnavailable);
    for (const auto& lock : serial_port_locks()) lines.push_back(serial_lock_line(lock));
    const auto text = join_lines(lines);
    QMessageBox box(QMessageBox::Information, kStatusTitle, shown(q(text)), QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);  // a reader name in markup stays text
    box.exec();
    status_open_ = false;
}

void OrvaneApp::show_settings() {
    SettingsDialog dialog(config());
    connect(&dialog, &SettingsDialog::registered, this, &OrvaneApp::take_registration);
    if (dialog.exec() != QDialog::Accepted) return;
    auto settings = dialog.get_config();
    // The dialog does not show the proxy and the company; a Save keeps them as they were.
    const Settings current = config();
    for (const char* member : {"proxy", "company_id"})
        if (current.contains(member)) settings[member] = current[member];
    save_settings(settings);
}

void OrvaneApp::save_settings(const Settings& settings) {
    state_->replace_config(settings);
    try {
        save_config(settings);
        state_->replace_config(load_config());  // with the policy's members the dialog does not show
        follow_auto_start(settings);
        app_log()->info("settings: saved (api_url {}, device {}, location \"{}\")",
                        api_url_setting(settings).value_or(""),
                        masked_device_id(usable_device_id(settings).value_or("")), location_setting(settings));
    } catch (const std::exception& e) {
        app_log()->error("save_config: {}", e.what());
        QMessageBox::warning(nullptr, kErrorTitle, kSettingsNotSaved);
    }
}

void OrvaneApp::take_registration(const Settings& identity) {
    // Only this thread replaces the settings, so nothing is lost between the
    // copy and the replacement; other members stay, as in the file.
    auto settings = config();
    for (const auto& [key, value] : identity.items()) settings[key] = value;
    state_->replace_config(std::move(settings));
}

void OrvaneApp::follow_auto_start(const Settings& settings) {
    const bool enabled = auto_start_setting(settings);
    try {
        apply_auto_start(enabled, running_program());
    } catch (const std::exception& e) {
        app_log()->error("auto-start: the log-on entry cannot be {}: {}", enabled ? "written" : "removed", e.what());
    }
}

void OrvaneApp::start_self_registration() {
    // The settings in effect now, as the reports take them; those in memory
    // when the folder cannot be had.
    auto request = [state = state_] {
        Settings settings;
        try {
            settings = load_config();
        } catch (const std::exception&) {
            settings = state->config();
        }
        return self_registration_request(settings, load_policy(), QSysInfo::machineHostName().toStdString());
    };
    if (!request()) return;
    self_registration_ = std::make_unique<SelfRegistration>(
        std::move(request), [this](const Settings& identity) { take_registration(identity); },
        [this] { refresh_look(); });
}

void OrvaneApp::test_scan() {
    if (!test_scan_action_->isEnabled()) return;
    test_scan_action_->setEnabled(false);
    run_in_background(return_, [state = state_] { return run_test_scan(*state); },
                      [this](const TestScan& scan) {
                          test_scan_action_->setEnabled(true);
                          if (!scan.uid || scan.uid->empty())
                              show_message(kTestScanTitle, kNoCard);
                          else
                              show_message(kTestScanDone, q(test_scan_text(*scan.uid, scan.result)));
                      });
}

void OrvaneApp::write_diagnostics_bundle() {
    if (!diagnostics_action_->isEnabled()) return;
    diagnostics_action_->setEnabled(false);
    const auto& manager = state_->reader_manager();
    DiagnosticsSources sources;
    sources.tray = TrayFacts{{manager.reader_type(), log_safe(manager.reader_name()),
                              manager.reader_lost() ? "not answering" : "in use"},
                             state_->sender().unsent()};
    try {
        sources.outbox = state_->sender().delivery().outbox();
    } catch (const std::exception& e) {
        sources.outbox_problem = e.what();
    }
    const auto folder = diagnostics_folder();
    const auto file = new_diagnostics_file(folder);
    // The PC/SC service and the disk may take their time.
    run_in_background(return_,
                      [sources = std::move(sources), file]() -> std::optional<std::string> {
                          try {
                              write_diagnostics(file, sources);
                              return std::nullopt;
                          } catch (const std::exception& e) {
                              return e.what();
                          }
                      },
                      [this, folder, file](const std::optional<std::string>& problem) {
                          diagnostics_action_->setEnabled(true);
                          const auto shown_file = path_text(file);
                          if (problem) {
                              app_log()->error("diagnostics: cannot write {}: {}", shown_file, *problem);
                              show_message(kDiagnosticsTitle, kDiagnosticsFailed, QSystemTrayIcon::Warning);
                              return;
                          }
                          app_log()->info("diagnostics: written to {}", shown_file);
                          show_message(kDiagnosticsTitle, kDiagnosticsSaved + q(shown_file));
                          QDesktopServices::openUrl(QUrl::fromLocalFile(q(path_text(folder))));
                      });
}

void OrvaneApp::shutdown() {
    state_->stop();
    state_->reader_manager().close();
    QCoreApplication::quit();
}

} // namespace orvane
