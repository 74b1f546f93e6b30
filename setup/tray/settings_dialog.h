#pragma once

#include "setup/settings/settings.h"

#include <QDialog>
#include <QPointer>

#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

class ReturnPath;

// The settings window: service address, device identity and location, and
// the registration of this workstation with the service.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const Settings& config);
    ~SettingsDialog() override;

    // The five members the dialog stands for, fields trimmed, and the
    // settings' `reader` (text) as it was when the dialog opened.
    Settings get_config() const;

    // The handler of "📡 Registriraj uređaj". The service call runs on a
    // thread of its own; meanwhile the buttons are disabled, a line says so,
    // and the dialog cannot be closed.
    void register_device();
    bool working() const { return working_; }

    // Refused while a registration runs.
    void reject() override;
    // Save: for a plain http address to a host other than loopback, only
    // once the user agreed to send over it.
    void accept() override;

    QLineEdit* api_url_field() const { return api_url_; }
    QLineEdit* device_id_field() const { return device_id_; }
    QLineEdit* location_field() const { return location_; }
    QCheckBox* auto_start_box() const { return auto_start_; }
    QPushButton* register_button() const { return register_button_; }
    QPushButton* save_button() const { return save_button_; }
    QLabel* info_label() const { return info_; }
    QLabel* working_label() const { return working_line_; }

signals:
    // A registration went through: the `api_url`, `device_id` and `location`
    // it wrote to the settings file, for the settings in memory to follow.
    void registered(const Settings& identity);

private:
    // The fields of members the machine's policy locks: shown, disabled
    // (what a Save writes of them is the user's own value anyway).
    void lock_policy_fields();
    void set_working(bool working);
    // True unless `api_url` is plain http to another host and the user says No.
    bool unencrypted_agreed(const std::string& api_url);
    void finish_registration(const std::string& api_url, const std::string& location,
                             const std::optional<nlohmann::ordered_json>& result);

    QLineEdit* api_url_;
    QLineEdit* device_id_;
    QLineEdit* location_;
    QCheckBox* auto_start_;
    QPushButton* register_button_;
    QPushButton* save_button_;
    QLabel* info_;
    QLabel* working_line_;
    bool working_ = false;
    QPointer<QWidget> focus_before_;  // given back when the registration ends
    std::shared_ptr<ReturnPath> return_;
    std::optional<std::string> reader_;
    std::optional<bool> reader_feedback_;  // not shown either; kept as it was
};

} // namespace orvane
