/*
 * Shows the settings in a window, gives the edited values back through get_config, and registers
 * the workstation without blocking the GUI thread. register_device checks the input, disables the
 * buttons and starts the call; finish_registration enables them again and, on success, fills the
 * fields and emits `registered`. While `working_` is set, the dialog can be neither saved nor
 * closed, and no second registration can start from its button. Registration and Save ask the same
 * question about a plain http address.
 */
#include "setup/tray/settings_dialog.h"

#include "nfc_reader/common/log.h"
#include "setup/attendance/attendance_client.h"
#include "setup/http/http_post.h"
#include "setup/settings/policy.h"
#include "setup/tray/background_call.h"
#include "setup/tray/texts/tray_texts.h"
#include "setup/tray/texts/ui_texts.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace orvane {

using namespace ui_text;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

std::string trimmed(const QLineEdit* field) { return field->text().trimmed().toStdString(); }

} // namespace

SettingsDialog::SettingsDialog(const Settings& config)
    : api_url_(new QLineEdit(q(api_url_setting(config).value_or("")))),
      device_id_(new QLineEdit(q(usable_device_id(config).value_or("")))),
      location_(new QLineEdit(q(location_setting(config)))),
      auto_start_(new QCheckBox(kAutoStartBox)),
      register_button_(new QPushButton(kRegisterButton)),
      save_button_(new QPushButton(kSaveButton)),
      info_(new QLabel(kSupportedReaders)),
      working_line_(new QLabel(kRegistering)),
      return_(std::make_shared<ReturnPath>(this)),
      reader_(text_member(config, "reader")),
      reader_feedback_(config.contains("reader_feedback") && config["reader_feedback"].is_boolean()
                           ? std::optional<bool>(config["reader_feedback"].get<bool>())
                           : std::nullopt) {
    setWindowTitle(kSettingsTitle);
    setFixedSize(420, 320);

    // The widgets were created without a parent; adding them to this layout makes the dialog their
    // parent, which then deletes them. A new widget must be added here too.
    auto* form = new QFormLayout(this);
    form->addRow(kApiUrlLabel, api_url_);
    form->addRow(kDeviceIdLabel, device_id_);
    form->addRow(kLocationLabel, location_);
    auto_start_->setChecked(auto_start_setting(config));
    form->addRow(auto_start_);

    // No default button: by the auto-default rule, Enter in a field presses
    // the first button after it, "Registriraj".
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(register_button_);
    buttons->addWidget(save_button_);
    form->addRow(buttons);

    info_->setStyleSheet("color: gray; font-size: 11px; padding: 8px;");
    form->addRow(info_);
    working_line_->hide();
    form->addRow(working_line_);

    connect(register_button_, &QPushButton::clicked, this, &SettingsDialog::register_device);
    connect(save_button_, &QPushButton::clicked, this, &SettingsDialog::accept);
    lock_policy_fields();
}

void SettingsDialog::lock_policy_fields() {
    // Only the address and the location have a field to lock; other locked members are passed
    // over.
    for (const auto& member : locked_settings()) {
        QLineEdit* field = member == "api_url" ? api_url_ : member == "location" ? location_ : nullptr;
        if (!field) continue;
        field->setReadOnly(true);
        // In the look of a disabled field, so that it does not pass for an
        // editable one; Qt still shows a disabled widget's tooltip.
        field->setEnabled(false);
        field->setToolTip(kSetByAdministrator);
    }
}

// reject() does not hold up destruction by the owner, so a call may still be running; its result
// must not reach the destroyed dialog.
SettingsDialog::~SettingsDialog() { return_->close(); }

Settings SettingsDialog::get_config() const {
    Settings config = Settings::object();
    config["api_url"] = trimmed(api_url_);
    config["device_id"] = trimmed(device_id_);
    config["location"] = trimmed(location_);
    config["auto_start"] = auto_start_->isChecked();
    // Written as false whatever the settings held before.
    config["silent_mode"] = false;
    // Not shown here, but a Save must not drop the reader named by hand.
    if (reader_) config["reader"] = *reader_;
    // A value that was not a boolean was read as nothing, so the member is then left out.
    if (reader_feedback_) config["reader_feedback"] = *reader_feedback_;
    return config;
}

void SettingsDialog::register_device() {
    auto api_url = trimmed(api_url_);
    if (api_url.empty()) {
        QMessageBox::warning(this, kErrorTitle, kEnterApiUrl);
        return;
    }
    // Asked before the name, so that a No ends here with nothing sent.
    if (!unencrypted_agreed(api_url)) return;
    bool ok = false;
    auto name = QInputDialog::getText(this, kDeviceNameTitle, kDeviceNameLabel,
                                      QLineEdit::Normal, QString(), &ok)
                    .trimmed();
    // Cancel and a blank name both end without a message.
    if (!ok || name.isEmpty()) return;

    // The fields stay editable during the call, so the values sent are copied now and carried
    // through to finish_registration, which reports these and not what the fields hold by then.
    const auto location = trimmed(location_);
    set_working(true);
    // The first function runs on another thread: it holds copies only and touches no widget. The
    // leading `::orvane::` is needed because the member function of the same name hides the free
    // one.
    run_in_background(
        return_,
        [api_url, name = name.toStdString(), location] { return ::orvane::register_device(api_url, name, location); },
        [this, api_url, location](std::optional<nlohmann::ordered_json> result) {
            finish_registration(api_url, location, result);
        });
}

void SettingsDialog::finish_registration(const std::string& api_url, const std::string& location,
                                         const std::optional<nlohmann::ordered_json>& result) {
    // Done first for both outcomes: the message boxes below return only when the user closes them,
    // and the dialog would count as working until then.
    set_working(false);
    if (result && !result->empty()) {
        const auto device_id = usable_device_id(*result).value_or("");
        app_log()->info("settings: registered at {} as device {} (location \"{}\")", api_url,
                        masked_device_id(device_id), location);
        // The fields show what the file now holds, so that a Save keeps it.
        api_url_->setText(q(api_url));
        device_id_->setText(q(device_id));
        location_->setText(q(location));
        // Emitted ahead of the box, so that the settings in memory need not wait for the user to
        // close it.
        emit registered(Settings{{"api_url", api_url}, {"device_id", device_id}, {"location", location}});
        QMessageBox box(QMessageBox::Information, kSuccessTitle, kRegistered + q(device_id), QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);  // the identity is the service's text
        box.exec();
    } else {
        QMessageBox::warning(this, kErrorTitle, kRegistrationFailed);
    }
}

void SettingsDialog::set_working(bool working) {
    working_ = working;
    // A disabled button loses the focus; it gets it back afterwards, so that
    // Tab and Space go on from "Registriraj" as before.
    if (working) focus_before_ = focusWidget();
    // The focus is read above, before disabling takes it away, and given back below only once the
    // buttons are enabled, as a disabled widget cannot take it.
    register_button_->setEnabled(!working);
    save_button_->setEnabled(!working);
    working_line_->setVisible(working);
    // The QPointer turns null if the widget was destroyed meanwhile.
    if (!working && focus_before_) focus_before_->setFocus();
}

bool SettingsDialog::unencrypted_agreed(const std::string& api_url) {
    if (!plain_remote_http(api_url)) return true;
    // No is the default button and only Yes counts as agreement, so closing the question means No.
    return QMessageBox::question(this, kPlainHttpTitle, kPlainHttpQuestion, QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

void SettingsDialog::accept() {
    // After a No the dialog stays open with its fields as they were. The agreement is not
    // remembered: each Save asks again.
    if (unencrypted_agreed(trimmed(api_url_))) QDialog::accept();
}

void SettingsDialog::reject() {
    // Escape and the window's close button both lead here in a QDialog, so this one check keeps it
    // open.
    if (!working_) QDialog::reject();
}

} // namespace orvane
