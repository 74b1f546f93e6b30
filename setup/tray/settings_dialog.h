#pragma once

#include "setup/service/settings.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvane {

// The settings window: service address, device identity and location, and
// the registration of this workstation with the service.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(const Settings& config);

    // The five members the dialog stands for, fields trimmed.
    Settings get_config() const;

    // The handler of "📡 Registriraj uređaj".
    void register_device();

    QLineEdit* api_url_field() const { return api_url_; }
    QLineEdit* device_id_field() const { return device_id_; }
    QLineEdit* location_field() const { return location_; }
    QPushButton* register_button() const { return register_button_; }
    QPushButton* save_button() const { return save_button_; }
    QLabel* info_label() const { return info_; }

signals:
    // A registration went through: the `api_url`, `device_id` and `location`
    // it wrote to the settings file, for the settings in memory to follow.
    void registered(const Settings& identity);

private:
    QLineEdit* api_url_;
    QLineEdit* device_id_;
    QLineEdit* location_;
    QPushButton* register_button_;
    QPushButton* save_button_;
    QLabel* info_;
};

} // namespace orvane
