/*
 * Shows a fixed-size window for editing the service address, device identity and location. The
 * constructor fills the fields from a settings object, and get_config builds a new one from what
 * they hold when it is called. Registration sends the typed values and puts the returned identity
 * in its field. Nothing is written to disk here: the save button only accepts the dialog.
 */
#include "setup/settings_dialog.h"

#include "setup/attendance_client.h"
#include "setup/tray_texts.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace orvane {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A field of blanks alone gives "", so register_device's empty check catches it too.
std::string trimmed(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

} // namespace

SettingsDialog::SettingsDialog(const Settings& config)
    : api_url_(new QLineEdit(q(text_member(config, "api_url")))),
      device_id_(new QLineEdit(q(text_member(config, "device_id")))),
      location_(new QLineEdit(q(text_member(config, "location")))),
      register_button_(new QPushButton("📡 Registriraj uređaj")),
      save_button_(new QPushButton("💾 Spremi")),
      info_(new QLabel("Podržani čitači:\n"
                       "🔌 USB: ACR122U, PN532, SCL3711\n"
                       "🖥️ PCSC: ACS, HID, SCM, OMNIKEY\n"
                       "📡 Bluetooth: ACR1255U-J1, HC-05")) {
    setWindowTitle("Orvane — Postavke");
    setFixedSize(420, 320);

    // Installed on the dialog, the form makes the widgets added to it the dialog's children, so Qt
    // deletes them with it.
    auto* form = new QFormLayout(this);
    form->addRow("API URL:", api_url_);
    form->addRow("Device ID:", device_id_);
    form->addRow("Lokacija:", location_);

    // No default button: by the auto-default rule, Enter in a field presses
    // the first button after it, "Registriraj".
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(register_button_);
    buttons->addWidget(save_button_);
    form->addRow(buttons);

    info_->setStyleSheet("color: gray; font-size: 11px; padding: 8px;");
    form->addRow(info_);

    connect(register_button_, &QPushButton::clicked, this, &SettingsDialog::register_device);
    connect(save_button_, &QPushButton::clicked, this, &QDialog::accept);
}

Settings SettingsDialog::get_config() const {
    // Starts empty, so other members of the constructor's config are not carried over. The two
    // flags are fixed at the values default_settings gives.
    Settings config = Settings::object();
    config["api_url"] = trimmed(api_url_);
    config["device_id"] = trimmed(device_id_);
    config["location"] = trimmed(location_);
    config["auto_start"] = true;
    config["silent_mode"] = false;
    return config;
}

void SettingsDialog::register_device() {
    auto api_url = trimmed(api_url_);
    if (api_url.empty()) {
        QMessageBox::warning(this, "Greška", "Unesite API URL");
        return;
    }
    bool ok = false;
    auto name = QInputDialog::getText(this, "Naziv uređaja", "Naziv (npr. Kasa-1):",
                                      QLineEdit::Normal, QString(), &ok)
                    .trimmed();
    if (!ok || name.isEmpty()) return;

    // The leading :: is needed: inside the class the bare name finds this member function, not the
    // free one.
    auto result = ::orvane::register_device(api_url, name.toStdString(), trimmed(location_));
    // No result and an empty one both count as failure and leave the identity field as it was.
    if (result && !result->empty()) {
        auto device_id = q(text_member(*result, "device_id"));
        device_id_->setText(device_id);
        QMessageBox::information(this, "Uspjeh", "Uređaj registriran!\nDevice ID: " + device_id);
    } else {
        QMessageBox::warning(this, "Greška", "Registracija nije uspjela. Provjerite API URL.");
    }
}

} // namespace orvane
