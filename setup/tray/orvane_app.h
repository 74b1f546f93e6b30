#pragma once

#include "nfc_reader/reader_manager.h"
#include "setup/tray/notice_mailbox.h"
#include "setup/tray/reader_watch.h"
#include "setup/tray/self_registration.h"
#include "setup/tray/thread_end.h"
#include "setup/tray/tray_icon.h"
#include "setup/tray/tray_state.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class ReturnPath;

// The tray icon of tray mode: owns the reader (through the state it shares
// with the scan worker), the menu and the worker thread.
class OrvaneApp : public QSystemTrayIcon {
    Q_OBJECT
public:
    // The real readers, the PC/SC one chosen as the settings say.
    OrvaneApp();
    // `backends` is the detection list; tests pass scripted readers.
    explicit OrvaneApp(std::vector<BackendEntry> backends);
    ~OrvaneApp() override;

    OrvaneApp(const OrvaneApp&) = delete;
    OrvaneApp& operator=(const OrvaneApp&) = delete;

    void show_message(const QString& title, const QString& text,
                      QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);
    void show_status();
    void show_settings();
    // Reads a card for up to 15 s and reports it, on a thread of its own; the
    // balloon comes when it is done. One at a time.
    void test_scan();
    // Writes the bundle for support (setup/tray/diagnostics/) to the Desktop
    // on a thread of its own and opens the folder it went to. One at a time.
    void write_diagnostics_bundle();
    void shutdown();

    QMenu* menu() const { return menu_.get(); }
    Settings config() const { return state_->config(); }
    const NFCReaderManager& reader_manager() const { return state_->reader_manager(); }
    // The thread that posts the reports, with the outbox they wait in.
    Sender& sender() const { return state_->sender(); }

    // The #2563eb icon with a white card and contactless mark, and the
    // state's badge (see tray_icon.h).
    static QIcon create_icon(TillState state = TillState::ready);
    TillState look() const { return look_; }

private:
    // The settings read once at start, for the reader choice and the state.
    struct StartSettings {
        Settings config;
    };
    explicit OrvaneApp(const StartSettings& start);
    OrvaneApp(std::vector<BackendEntry> backends, const Settings& config);
    void detect_reader();
    // Tooltip for the reader as it stands; the detection notice when `announce`.
    void show_reader(bool announce);
    // The watch found a reader or lost one (GUI thread).
    void reader_changed();
    void setup_menu();
    void on_activated(QSystemTrayIcon::ActivationReason reason);
    void start_worker();
    // Any thread: `title` and `text` to be shown on the GUI thread.
    void queue_notice(const std::string& title, const std::string& text);
    void show_waiting_notice();
    void save_settings(const Settings& settings);
    // Icon and tooltip after the reader found and the reports waiting now.
    void refresh_look();
    // The identity a registration wrote to the file, into the settings in memory.
    void take_registration(const Settings& identity);
    // When the policy names this till and it has no device ID yet.
    void start_self_registration();
    // The log-on entry brought in line with `auto_start`.
    void follow_auto_start(const Settings& settings);

    std::shared_ptr<TrayState> state_;
    NoticeMailbox notices_;
    std::unique_ptr<QMenu> menu_;
    QAction* test_scan_action_ = nullptr;
    QAction* diagnostics_action_ = nullptr;
    std::shared_ptr<ReturnPath> return_;
    std::unique_ptr<ReaderWatch> watch_;
    std::unique_ptr<SelfRegistration> self_registration_;
    TimedJoinThread worker_;
    bool status_open_ = false;
    std::string reader_label_;  // icon and name of the reader; empty before detection
    QTimer look_timer_;
    TillState look_ = TillState::ready;
};

} // namespace orvane
