// SettingsDialog and the tray's Save, on a real display.
#include "setup/tray/orvane_app.h"
#include "setup/tray/desktop/auto_start_posix.h"
#include "setup/tray/settings_dialog.h"

#include "tests/support/log_capture.h"
#include "tests/support/machine_policy.h"
#include "tests/support/substitute_service.h"
#include "tests/support/temp_appdata.h"
#include "tray_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using orvane::Settings;
using orvane::SettingsDialog;
using orvane::test::Answer;
using orvane::test::TempAppData;
using orvane::test::ModalScript;
using orvane::test::no_reader;
using orvane::test::SubstituteService;

// Filled in by a handler while a modal window is open and read by the test once settle() has
// returned. Both strings start empty, so a check for an expected title also proves that the window
// came and its handler ran.
struct Seen {
    QString title;
    QString text;
};

// A handler that notes a message box and closes it.
ModalScript::Handler note_box(Seen& seen) {
    // Holds the caller's Seen by reference, so that object must outlive the script. Title and text
    // are copied before the click, because the click ends the box.
    return [&seen](QWidget* box) {
        seen = {box->windowTitle(), orvane::test::box_text(box)};
        orvane::test::click_button(box, "U redu");
    };
}

// A handler that answers the name prompt (or cancels it with nullopt).
ModalScript::Handler answer_name(std::optional<QString> name, Seen* seen = nullptr) {
    // The name is captured by value because the handler runs long after answer_name() has
    // returned. The Seen comes as a pointer so that a test with no interest in the prompt's
    // wording can leave it out.
    return [name, seen](QWidget* window) {
        auto* prompt = qobject_cast<QInputDialog*>(window);
        // A failed ASSERT returns from this lambda only: it keeps the null pointer below from
        // being used, but the test body still runs on to its own checks.
        ASSERT_TRUE(prompt) << "expected the name prompt";
        if (seen) *seen = {prompt->windowTitle(), prompt->labelText()};
        if (!name) return prompt->reject();
        prompt->setTextValue(*name);
        prompt->accept();
    };
}

// The settings dialog on top again while its registration runs (the service
// answers late enough for this to be seen): notes that it shows so, and
// that Esc does not close it.
ModalScript::Handler see_working(bool& seen) {
    return [&seen](QWidget* window) {
        auto* dialog = qobject_cast<SettingsDialog*>(window);
        ASSERT_TRUE(dialog) << "expected the settings dialog";
        // The key goes in before the state is read, so a visible dialog afterwards proves that Esc
        // was ignored and not merely that it had not been pressed yet.
        QTest::keyClick(dialog, Qt::Key_Escape);
        // Closes nothing. The script's next handler takes over when the service's answer brings up
        // a message box.
        seen = dialog->working() && dialog->isVisible() && !dialog->register_button()->isEnabled() &&
               !dialog->save_button()->isEnabled() && dialog->working_label()->isVisible();
    };
}

// Runs the event loop for at most 8 seconds until two things hold together: the script has no step
// left and no modal window is up. The second matters because the last handler can finish while its
// window is still closing. Returns false on a timeout, so callers wrap it in ASSERT_TRUE and do
// not read results that were never filled in.
bool settle(const ModalScript& script) {
    return QTest::qWaitFor([&] { return script.done() && !QApplication::activeModalWidget(); }, 8000);
}

// Each test gets a fresh settings folder and a fresh service. Dialogs and apps are locals of the
// test body, so they are destroyed before these two members are.
class Dialog : public ::testing::Test {
protected:
    TempAppData appdata;
    SubstituteService service;
};

TEST_F(Dialog, LayoutFacts) {
    SettingsDialog dialog(Settings{{"api_url", "http://a/api"}, {"device_id", "d-1"}, {"location", "Ulaz"}});
    EXPECT_EQ(dialog.windowTitle(), "Orvane — Postavke");
    // An equal minimum and maximum make the size fixed: the user cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), QSize(420, 320));
    EXPECT_EQ(dialog.maximumSize(), QSize(420, 320));
    EXPECT_EQ(dialog.parent(), nullptr);

    auto* form = qobject_cast<QFormLayout*>(dialog.layout());
    ASSERT_TRUE(form);
    // Fatal on purpose: itemAt() gives null for a row that does not exist, and the lines below
    // dereference its result.
    ASSERT_EQ(form->rowCount(), 7);
    QStringList labels;
    // Only rows 0 to 2 pair a label with a field. Rows 3 to 6 span both columns and have no label
    // item to ask for.
    for (int row = 0; row < 3; ++row)
        labels << qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text();
    EXPECT_EQ(labels, (QStringList{"API URL:", "Device ID:", "Lokacija:"}));
    EXPECT_EQ(form->itemAt(0, QFormLayout::FieldRole)->widget(), dialog.api_url_field());
    EXPECT_EQ(form->itemAt(1, QFormLayout::FieldRole)->widget(), dialog.device_id_field());
    EXPECT_EQ(form->itemAt(2, QFormLayout::FieldRole)->widget(), dialog.location_field());
    EXPECT_EQ(form->itemAt(3, QFormLayout::SpanningRole)->widget(), dialog.auto_start_box());
    // Row 4 holds a nested layout with the two buttons side by side, so the path goes through
    // layout() and not straight to a widget.
    EXPECT_EQ(form->itemAt(4, QFormLayout::SpanningRole)->layout()->itemAt(0)->widget(), dialog.register_button());
    EXPECT_EQ(form->itemAt(4, QFormLayout::SpanningRole)->layout()->itemAt(1)->widget(), dialog.save_button());
    EXPECT_EQ(form->itemAt(5, QFormLayout::SpanningRole)->widget(), dialog.info_label());
    // Shown only while a registration runs.
    EXPECT_EQ(form->itemAt(6, QFormLayout::SpanningRole)->widget(), dialog.working_label());
    EXPECT_EQ(dialog.working_label()->text(), "Registracija u tijeku…");
    EXPECT_TRUE(dialog.working_label()->isHidden());

    EXPECT_EQ(dialog.api_url_field()->text(), "http://a/api");
    EXPECT_EQ(dialog.device_id_field()->text(), "d-1");
    EXPECT_EQ(dialog.location_field()->text(), "Ulaz");
    EXPECT_FALSE(dialog.device_id_field()->isReadOnly());
    EXPECT_EQ(dialog.auto_start_box()->text(), "Pokreni pri prijavi");
    EXPECT_TRUE(dialog.auto_start_box()->isChecked());  // the default
    EXPECT_EQ(dialog.register_button()->text(), "📡 Registriraj uređaj");
    EXPECT_EQ(dialog.save_button()->text(), "💾 Spremi");
    // Checked while the dialog has not been shown. QDialog may promote an auto-default button when
    // it is shown with none set, so these two lines would not have to hold later.
    EXPECT_FALSE(dialog.register_button()->isDefault());
    EXPECT_FALSE(dialog.save_button()->isDefault());
    EXPECT_EQ(dialog.info_label()->text(),
              "Podržani čitači:\n🔌 USB: ACR122U, PN532, SCL3711\n🖥️ PCSC: ACS, HID, SCM, OMNIKEY\n"
              "📡 Bluetooth: ACR1255U-J1, HC-05");
    EXPECT_EQ(dialog.info_label()->styleSheet(), "color: gray; font-size: 11px; padding: 8px;");
}

// A hand-edited value of another type is not offered for saving as text.
TEST_F(Dialog, FieldsShowOnlyTextMembers) {
    // Two numbers and an object, one for each field: a conversion that turned 42 into the text
    // "42" would show up here and then be written back by a Save.
    SettingsDialog dialog(Settings{{"api_url", 42}, {"device_id", 7}, {"location", {{"a", 1}}}});
    EXPECT_EQ(dialog.api_url_field()->text(), "");
    EXPECT_EQ(dialog.device_id_field()->text(), "");
    EXPECT_EQ(dialog.location_field()->text(), "");
}

// Covers both directions: extra is given and must vanish, auto_start is not given and must appear
// as true from the checkbox's default, and silent_mode comes out false although true went in.
TEST_F(Dialog, GetConfigHasFiveTrimmedMembersAndDropsTheRest) {
    SettingsDialog dialog(Settings{{"api_url", "x"}, {"extra", 1}, {"silent_mode", true}});
    dialog.api_url_field()->setText("  http://a/api ");
    dialog.device_id_field()->setText(" d-9\t");
    dialog.location_field()->setText(" Zagreb – ulaz ");
    // The dumps are compared as text, so a member too many, a member missing or a value of another
    // type each make the test fail. Only the ends are trimmed: the spaces inside the location
    // stay.
    EXPECT_EQ(dialog.get_config().dump(),
              Settings({{"api_url", "http://a/api"}, {"device_id", "d-9"}, {"location", "Zagreb – ulaz"},
                        {"auto_start", true}, {"silent_mode", false}})
                  .dump());
}

// The reader named by hand has no field, but a Save keeps it (text only).
TEST_F(Dialog, GetConfigKeepsTheNamedReader) {
    // Each pair is a stored value and whether get_config() keeps it. The two strings stay as they
    // are; the number 3 is dropped, member and all.
    for (const auto& [reader, kept] : std::vector<std::pair<Settings, bool>>{{"Generic", true}, {"", true}, {3, false}}) {
        SettingsDialog dialog(Settings{{"api_url", "x"}, {"reader", reader}});
        const Settings config = dialog.get_config();
        EXPECT_EQ(config.contains("reader"), kept) << reader.dump();
        // operator[] on a const json object must not be given an absent key, so the value is read
        // only where the member is expected to be there.
        if (kept) {
            EXPECT_EQ(config["reader"], reader);
        }
    }
}

// reader_feedback has no field either: a Save keeps a false (true or false only).
TEST_F(Dialog, GetConfigKeepsReaderFeedback) {
    // Both booleans must come through unchanged, while the string "no" is dropped and not read as
    // false.
    for (const auto& [feedback, kept] : std::vector<std::pair<Settings, bool>>{{false, true}, {true, true}, {"no", false}}) {
        SettingsDialog dialog(Settings{{"api_url", "x"}, {"reader_feedback", feedback}});
        const Settings config = dialog.get_config();
        EXPECT_EQ(config.contains("reader_feedback"), kept) << feedback.dump();
        if (kept) {
            EXPECT_EQ(config["reader_feedback"], feedback);
        }
    }
}

// The parameter is an index into the array of fields built in the test: 0 for the address, 1 for
// the device ID, 2 for the location.
class EnterInField : public Dialog, public ::testing::WithParamInterface<int> {};

TEST_P(EnterInField, StartsARegistrationNotASave) {
    SettingsDialog dialog(Settings{{"api_url", service.base_url()}});
    Seen prompt;
    // Builds the cancelling handler and calls it on the spot. With the prompt cancelled the
    // registration ends there, so no answer has to be queued at the service.
    ModalScript script({[&](QWidget* window) { answer_name(std::nullopt, &prompt)(window); }});
    dialog.show();
    // Keyboard focus needs a window that is really on screen; without this wait setFocus() and the
    // key press could come too early.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLineEdit* fields[] = {dialog.api_url_field(), dialog.device_id_field(), dialog.location_field()};
    fields[GetParam()]->setFocus();
    QTest::keyClick(fields[GetParam()], Qt::Key_Return);
    ASSERT_TRUE(settle(script));
    EXPECT_EQ(prompt.title, "Naziv uređaja");
    EXPECT_EQ(prompt.text, "Naziv (npr. Kasa-1):");
    // A Save would have closed the dialog as accepted. Still being visible and not accepted shows
    // that Return led to the register button instead.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
}

INSTANTIATE_TEST_SUITE_P(Fields, EnterInField, ::testing::Values(0, 1, 2));

TEST_F(Dialog, RegistrationEndToEnd) {
    // The file starts with an old address, a blank identity and an unknown member, so the checks
    // at the end can tell what was replaced from what was left alone.
    appdata.write_config(R"({"api_url": "http://old/api", "device_id": "", "extra": "kept"})");
    service.push(Answer::reply(200, R"({"device_id": "dev-42"})"));
    SettingsDialog dialog(orvane::load_config());
    // Address, location and the name typed in the prompt all carry outer spaces. The request body
    // and the file are later compared with the trimmed values.
    dialog.api_url_field()->setText(" " + QString::fromStdString(service.base_url()) + " ");
    dialog.location_field()->setText(" Zagreb – ulaz ");
    Seen prompt, info;
    // Made before the click: a modal prompt can run its own event loop inside click(), and then
    // the next line of the test would come too late to answer it.
    ModalScript script({answer_name(" Kasa-1 ", &prompt), note_box(info)});
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));

    EXPECT_EQ(prompt.title, "Naziv uređaja");
    EXPECT_EQ(info.title, "Uspjeh");
    EXPECT_EQ(info.text, "Uređaj registriran!\nDevice ID: dev-42");
    EXPECT_EQ(dialog.device_id_field()->text(), "dev-42");
    // Fatal, since the next line takes the first request by index.
    ASSERT_EQ(service.request_count(), 1u);
    auto request = service.requests()[0];
    EXPECT_EQ(request.path, "/api/devices/register");
    auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["device_name"], "Kasa-1");
    EXPECT_EQ(body["location"], "Zagreb – ulaz");
    // Reads the file itself, with Spremi never pressed: the registration has written the identity
    // on its own. The unknown member survives here, whereas a Save drops it.
    auto file = nlohmann::json::parse(appdata.read(appdata.config()));
    EXPECT_EQ(file["device_id"], "dev-42");
    EXPECT_EQ(file["api_url"], service.base_url());
    EXPECT_EQ(file["extra"], "kept");
}

// The identity is the service's text: markup in it is shown as typed.
TEST_F(Dialog, AnIdentityInMarkupIsShownAsTyped) {
    service.push(Answer::reply(200, R"({"device_id": "<h1>Kasa</h1>"})"));
    SettingsDialog dialog(Settings{{"api_url", service.base_url()}});
    // Starts as a value other than the expected one, so the last check fails if the second handler
    // never runs.
    Qt::TextFormat format = Qt::AutoText;
    Seen info;
    ModalScript script({answer_name("Kasa-1"), [&](QWidget* box) {
                            // Read before note_box() runs, because that closes the box.
                            format = qobject_cast<QMessageBox*>(box)->textFormat();
                            note_box(info)(box);
                        }});
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));
    EXPECT_EQ(info.text, "Uređaj registriran!\nDevice ID: <h1>Kasa</h1>");
    EXPECT_EQ(format, Qt::PlainText);
}

// The name serves twice, in failure messages through PrintTo() and as the suffix of the test's
// name, so it must consist of letters, digits or underscores and be unique in the suite.
struct FailedCase {
    const char* name;
    Answer answer;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailedCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailedCase& c, std::ostream* os) { *os << c.name; }

class FailedRegistration : public Dialog, public ::testing::WithParamInterface<FailedCase> {};

// The field starts as "old" so that both a cleared and an overwritten identity would be noticed.
TEST_P(FailedRegistration, WarnsAndLeavesTheField) {
    service.push(GetParam().answer);
    SettingsDialog dialog(Settings{{"api_url", service.base_url()}, {"device_id", "old"}});
    Seen warning;
    ModalScript script({answer_name("Kasa-1"), note_box(warning)});
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));
    EXPECT_EQ(warning.title, "Greška");
    EXPECT_EQ(warning.text, "Registracija nije uspjela. Provjerite API URL.");
    EXPECT_EQ(dialog.device_id_field()->text(), "old");
}

// The second case is a success by its status, but 200 with no device_id in the body counts as a
// failure just as the 500 does, with the same warning.
INSTANTIATE_TEST_SUITE_P(Answers, FailedRegistration,
                         ::testing::Values(FailedCase{"ServerError", Answer::reply(500, "{}")},
                                           FailedCase{"EmptyObject", Answer::reply(200, "{}")}),
                         [](const auto& test) { return std::string(test.param.name); });

// Qt's own buttons were English: "OK / Cancel" in the name prompt.
TEST_F(Dialog, QtsOwnButtonsAreCroatian) {
    SettingsDialog dialog(Settings{{"api_url", service.base_url()}});
    QStringList buttons;
    ModalScript script({[&](QWidget* window) {
        // The search goes down through nested children, so the buttons are found inside the
        // prompt's button box. The ampersand marks a keyboard shortcut and is not part of the
        // visible word.
        for (auto* button : window->findChildren<QAbstractButton*>()) buttons << button->text().remove('&');
        qobject_cast<QDialog*>(window)->reject();
    }});
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));
    // The order of the two buttons depends on the platform's style, so they are sorted before the
    // comparison.
    buttons.sort();
    EXPECT_EQ(buttons, (QStringList{"Odustani", "U redu"}));
}

TEST_F(Dialog, EmptyAddressIsRefusedBeforeAnyRequest) {
    // Spaces only: the address has to be trimmed before it is tested for being empty.
    SettingsDialog dialog(Settings{{"api_url", "   "}});
    Seen warning;
    // One step only. A name prompt in place of the warning would give the wrong title, so the
    // address is shown to be checked before the name is asked for.
    ModalScript script({note_box(warning)});
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));
    EXPECT_EQ(warning.title, "Greška");
    EXPECT_EQ(warning.text, "Unesite API URL");
    EXPECT_EQ(service.request_count(), 0u);
}

TEST_F(Dialog, BlankOrCancelledNameStopsSilently) {
    // The first round accepts the prompt with a name of spaces, the second holds no value and
    // cancels it. Both must end the same way.
    for (std::optional<QString> name : {std::optional<QString>("   "), std::optional<QString>()}) {
        SettingsDialog dialog(Settings{{"api_url", service.base_url()}});
        // A message box after the prompt would be taken by no handler and
        // rejected at the deadline; the check below would then see it.
        ModalScript script({answer_name(name)});
        dialog.show();
        dialog.register_button()->click();
        ASSERT_TRUE(settle(script));
        // The expected result is that the wait runs out: for 300 ms no modal window may appear.
        EXPECT_FALSE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 300));
    }
    // Counted once after both rounds, as the service is shared by them.
    EXPECT_EQ(service.request_count(), 0u);
}

// A plain http address to another host: the question comes before anything
// is saved or sent, and only "Da" goes on.
struct PlainHttpCase {
    const char* name;
    const char* address;
    std::optional<const char*> answer;  // the button pressed; none when no question may come
};

// Found by GoogleTest in the same way as the printer for FailedCase, and bound to this namespace
// for the same reason.
void PrintTo(const PlainHttpCase& c, std::ostream* os) { *os << c.name; }

class PlainHttpQuestion : public Dialog, public ::testing::WithParamInterface<PlainHttpCase> {
protected:
    // Notes the question and answers it.
    ModalScript::Handler answer_question(Seen& seen) {
        // No need to capture this: GetParam() is static and can be called when the handler runs.
        return [&seen](QWidget* box) {
            seen = {box->windowTitle(), orvane::test::box_text(box)};
            // Both tests queue this handler only when the case has an answer, so the fallback text
            // just keeps the expression valid for the other cases.
            orvane::test::click_button(box, GetParam().answer.value_or("?"));
        };
    }
    // No question counts as going on: the loopback and https cases give true, "Da" gives true and
    // "Ne" gives false. The conversion to std::string makes this compare the letters and not two
    // pointers.
    bool goes_on() const { return !GetParam().answer || std::string(*GetParam().answer) == "Da"; }
    void check_question(const Seen& seen) const {
        // Where no question may come there is no text to compare; those cases are judged by what
        // the dialog did afterwards.
        if (!GetParam().answer) return;
        EXPECT_EQ(seen.title, "Upozorenje");
        EXPECT_EQ(seen.text, "Veza sa servisom nije šifrirana (http). Brojevi kartica i ID uređaja putovat će "
                             "mrežom nezaštićeno. Nastaviti?");
    }
};

TEST_P(PlainHttpQuestion, BeforeASave) {
    SettingsDialog dialog(Settings{{"api_url", GetParam().address}});
    Seen question;
    bool stayed_open = false;
    // The number of steps depends on the case: "Ne" needs two, the question and then the dialog
    // itself, "Da" needs one, and the addresses without a question need none.
    std::vector<ModalScript::Handler> handlers;
    if (GetParam().answer) handlers.push_back(answer_question(question));
    // Refused, the dialog stays open for the address to be changed.
    if (!goes_on()) handlers.push_back([&](QWidget* window) {
        stayed_open = window == &dialog;
        // exec() below returns only when the dialog is finished, so after a refusal the handler
        // has to end it. Rejected keeps this apart from the Accepted of a Save that went through.
        dialog.done(QDialog::Rejected);
    });
    ModalScript script(handlers);
    // exec() blocks, so the click is queued beforehand and delivered by the event loop that exec()
    // starts.
    QTimer::singleShot(0, &dialog, [&] { dialog.save_button()->click(); });
    const int result = dialog.exec();
    ASSERT_TRUE(settle(script));
    check_question(question);
    // Checked in both directions: after "Ne" the same dialog must come back, and in the other
    // three cases the second handler was never queued, so the flag stays false.
    EXPECT_EQ(stayed_open, !goes_on());
    EXPECT_EQ(result == QDialog::Accepted, goes_on());
}

TEST_P(PlainHttpQuestion, BeforeARegistration) {
    SettingsDialog dialog(Settings{{"api_url", GetParam().address}});
    Seen question, prompt;
    std::vector<ModalScript::Handler> handlers;
    if (GetParam().answer) handlers.push_back(answer_question(question));
    // The name prompt, cancelled: it is the step before the request.
    if (goes_on()) handlers.push_back(answer_name(std::nullopt, &prompt));
    ModalScript script(handlers);
    dialog.show();
    dialog.register_button()->click();
    ASSERT_TRUE(settle(script));
    check_question(question);
    // Without a prompt the title stays empty, so this fails both when the prompt is missing after
    // "Da" and when it appears after "Ne".
    EXPECT_EQ(prompt.title == "Naziv uređaja", goes_on());
    EXPECT_FALSE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 300));
    // Zero in each of the four cases: either the question was refused or the name prompt was
    // cancelled.
    EXPECT_EQ(service.request_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, PlainHttpQuestion,
    ::testing::Values(PlainHttpCase{"RemoteAnsweredNo", "http://evidencija.firma.hr/api", "Ne"},
                      PlainHttpCase{"RemoteAnsweredYes", "http://evidencija.firma.hr/api", "Da"},
                      PlainHttpCase{"Loopback", "http://127.0.0.1:5000/api", std::nullopt},
                      PlainHttpCase{"Https", "https://evidencija.firma.hr/api", std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

class TraySave : public Dialog {
protected:
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test here runs without
    // a tray.
    void SetUp() override { ASSERT_TRUE(orvane::test::wait_for_tray()); }

    // Runs the tray's settings entry, filling the dialog and pressing Save.
    void save(orvane::OrvaneApp& app, std::vector<ModalScript::Handler> after = {}) {
        // The first step is the dialog itself. The handlers in after follow it, for windows that
        // the Save brings up, such as the warning about a failed write.
        std::vector<ModalScript::Handler> handlers{[&](QWidget* window) {
            auto* dialog = qobject_cast<SettingsDialog*>(window);
            ASSERT_TRUE(dialog);
            dialog->api_url_field()->setText(" https://new/api ");
            dialog->device_id_field()->setText(" dev-5 ");
            dialog->location_field()->setText("Skladište");
            dialog->save_button()->click();
        }};
        handlers.insert(handlers.end(), after.begin(), after.end());
        ModalScript script(handlers);
        app.show_settings();
        // Leaves save() but not the calling test, which goes on to its own checks.
        ASSERT_TRUE(settle(script));
    }

    // What save() types, after trimming, plus the two members that get_config() adds. The address
    // is https so that the question about an unencrypted connection does not come and need a step
    // of its own.
    const Settings saved{{"api_url", "https://new/api"}, {"device_id", "dev-5"}, {"location", "Skladište"},
                         {"auto_start", true}, {"silent_mode", false}};
};

TEST_F(TraySave, ReplacesTheSettingsInMemoryAndInTheFile) {
    appdata.write_config(R"({"api_url": "http://old/api", "extra": 1})");
    orvane::OrvaneApp app(no_reader());
    save(app);
    // Memory and file are checked apart, since a Save has to change both. The unknown member of
    // the old file must be gone from each.
    EXPECT_EQ(app.config().dump(), saved.dump());
    EXPECT_EQ(orvane::load_config().dump(), saved.dump());
}

// The dialog does not show the proxy and the company: a Save dropped them with the unknown members.
TEST_F(TraySave, KeepsTheProxyAndTheCompany) {
    appdata.write_config(R"({"api_url": "http://old/api", "proxy": "http://proxy.firma.hr:8080", "extra": 1, )"
                         R"("company_id": "firma-7"})");
    orvane::OrvaneApp app(no_reader());
    save(app);
    // A copy of the usual result with the two hidden members added. The extra member is left out,
    // so the test also shows that they are kept by name and not because unknown members are
    // spared.
    Settings expected = saved;
    expected["proxy"] = "http://proxy.firma.hr:8080";
    expected["company_id"] = "firma-7";
    EXPECT_EQ(app.config().dump(), expected.dump());
    EXPECT_EQ(orvane::load_config().dump(), expected.dump());
}

TEST_F(TraySave, AWriteFailureWarnsAndKeepsTheValuesInMemory) {
    orvane::OrvaneApp app(no_reader());
    // config.json as a folder: the file cannot be replaced.
    ASSERT_TRUE(QDir().mkpath(QDir(QString::fromStdString(appdata.folder().string())).filePath("config.json")));
    Seen warning;
    // The warning comes after the dialog's step, so its handler is passed on as the second one.
    save(app, {note_box(warning)});
    EXPECT_EQ(warning.title, "Greška");
    EXPECT_TRUE(warning.text.startsWith("Postavke nije moguće spremiti")) << warning.text.toStdString();
    EXPECT_EQ(app.config().dump(), saved.dump());
}

// A registration closed with Esc left the tray unregistered in memory: the
// worker read no card until a restart, the status window said "nije
// registriran", and a later Save wrote the old fields back over the identity.
TEST_F(TraySave, ARegistrationTakesEffectWithoutASave) {
    // The blank identity means the tray starts unregistered, and the old location lets the later
    // checks see that the new one replaced it.
    appdata.write_config(R"({"api_url": "http://old/api", "device_id": "", "location": "Staro", "extra": 1})");
    // The half second gives see_working() time to find the dialog waiting; an immediate answer
    // could bring the success box up first.
    service.push(Answer::delayed(500ms, 200, R"({"device_id": "dev-42"})"));
    auto reader = std::make_shared<orvane::test::ReaderScript>();
    // The card is put in before the tray starts, so it is there to be read as soon as the
    // registration supplies an identity.
    reader->put("04:A1:B2:C3");
    orvane::OrvaneApp app(orvane::test::scripted_backends(reader));
    const auto url = QString::fromStdString(service.base_url());
    orvane::test::LogCapture log(spdlog::level::info);
    Seen info;
    bool working = false, focus_back = false;
    // Five steps in the order the windows come to the top: the dialog, the name prompt, the dialog
    // while it waits, the success box, and the dialog once more. Esc is ignored in the third step
    // and closes the dialog in the fifth.
    ModalScript script({[&](QWidget* window) {
                            auto* dialog = qobject_cast<SettingsDialog*>(window);
                            ASSERT_TRUE(dialog);
                            dialog->api_url_field()->setText(" " + url + " ");
                            // click() does not move the keyboard focus, so the button gets it by
                            // hand. Otherwise the later check on the focus would have nothing to
                            // restore.
                            dialog->register_button()->setFocus();
                            dialog->location_field()->setText(" Ulaz ");
                            dialog->register_button()->click();
                        },
                        answer_name("Kasa-1"), see_working(working), note_box(info),
                        [&](QWidget* window) {
                            // Tab and Space go on from where they were (the keyboard's way to Spremi).
                            auto* dialog = qobject_cast<SettingsDialog*>(window);
                            ASSERT_TRUE(dialog);
                            // Qt takes the focus from a widget that gets disabled, and the
                            // register button is disabled while the registration runs. The focus
                            // is here again only if the dialog gives it back.
                            focus_back = dialog->focusWidget() == dialog->register_button();
                            QTest::keyClick(window, Qt::Key_Escape);
                        }});
    app.show_settings();
    ASSERT_TRUE(settle(script));
    EXPECT_TRUE(working);
    EXPECT_TRUE(focus_back);
    EXPECT_EQ(info.title, "Uspjeh");
    const Settings identity{{"api_url", service.base_url()}, {"device_id", "dev-42"}, {"location", "Ulaz"}};
    auto memory = app.config();
    for (const auto& [key, value] : identity.items()) EXPECT_EQ(memory[key], value) << key;
    // A registration merges its three members into the settings in memory and leaves the rest,
    // unlike a Save.
    EXPECT_EQ(memory["extra"], 1);

    // The worker reads at once and reports with the new identity.
    ASSERT_TRUE(service.wait_for_requests(2, 5s));
    // Request 0 was the registration, so the scan is request 1. The ASSERT before this guarantees
    // that the index exists.
    auto scan = service.requests()[1];
    EXPECT_EQ(scan.path, "/api/attendance/scan");
    auto body = nlohmann::json::parse(scan.body);
    EXPECT_EQ(body["device_id"], "dev-42");
    EXPECT_EQ(body["location"], "Ulaz");

    Seen status;
    ModalScript status_script({note_box(status)});
    app.show_status();
    ASSERT_TRUE(settle(status_script));
    EXPECT_TRUE(status.text.contains("\nDevice ID: dev-42")) << status.text.toStdString();

    // Postavke shows the new fields, and Spremi keeps them.
    QStringList shown;
    ModalScript save_script({[&](QWidget* window) {
        auto* dialog = qobject_cast<SettingsDialog*>(window);
        ASSERT_TRUE(dialog);
        shown = QStringList{dialog->api_url_field()->text(), dialog->device_id_field()->text(),
                            dialog->location_field()->text()};
        dialog->save_button()->click();
    }});
    app.show_settings();
    ASSERT_TRUE(settle(save_script));
    // The fields must come from the settings in memory after the registration: the address without
    // the spaces typed earlier, and the identity that the service gave.
    EXPECT_EQ(shown, (QStringList{url, "dev-42", "Ulaz"}));
    // Both said nothing in the log; the identity shows there masked.
    EXPECT_NE(log.text().find("info settings: registered at " + service.base_url() + " as device …2 (location \"Ulaz\")"),
              std::string::npos)
        << log.text();
    // Only the last character of the identity is logged: dev-42 appears as …2.
    EXPECT_NE(log.text().find("info settings: saved (api_url " + service.base_url() + ", device …2, location \"Ulaz\")"),
              std::string::npos)
        << log.text();
    // The full identity must not appear anywhere in the captured text, not just in the two lines
    // looked up above.
    EXPECT_EQ(log.text().find("dev-42"), std::string::npos) << log.text();
    auto file = orvane::load_config();
    // The file is read again after the Save, which must have written the new identity and not the
    // values the tray started with.
    for (const auto& [key, value] : identity.items()) EXPECT_EQ(file[key], value) << key;
    EXPECT_EQ(app.config()["device_id"], "dev-42");
}

TEST_F(TraySave, ClosingTheDialogChangesNothing) {
    orvane::OrvaneApp app(no_reader());
    auto before = app.config();
    ModalScript script({[](QWidget* window) { qobject_cast<QDialog*>(window)->reject(); }});
    app.show_settings();
    ASSERT_TRUE(settle(script));
    EXPECT_EQ(app.config(), before);
    // No file existed before, so its absence shows that neither the tray's start nor the closed
    // dialog wrote one.
    EXPECT_FALSE(std::filesystem::exists(appdata.config()));
}

// IT's address in a read-only field; a Save writes back the user's own.
TEST_F(TraySave, AFieldThePolicyLocksIsReadOnlyAndTheFileKeepsTheUsersOwnValue) {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy must be root's: run as root";
    orvane::test::MachinePolicy policy;
    // The policy names two members but locks one. The locked address wins over the user's, while
    // the location yields to the user's "Ulaz".
    policy.write(R"({"api_url": "https://it.example/api", "location": "Skladište", "locked": ["api_url"]})");
    appdata.write_config(R"({"api_url": "http://own/api", "location": "Ulaz"})");
    orvane::OrvaneApp app(no_reader());
    ModalScript script({[&](QWidget* window) {
        auto* dialog = qobject_cast<SettingsDialog*>(window);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->api_url_field()->text(), "https://it.example/api");
        EXPECT_TRUE(dialog->api_url_field()->isReadOnly());
        EXPECT_EQ(dialog->api_url_field()->toolTip(), "Postavio administrator");
        EXPECT_EQ(dialog->location_field()->text(), "Ulaz");
        EXPECT_FALSE(dialog->location_field()->isReadOnly());
        EXPECT_TRUE(dialog->location_field()->toolTip().isEmpty());
        // Typing into the read-only field must have no effect. If the key were taken, the address
        // in memory would end in x and the last check would fail.
        QTest::keyClicks(dialog->api_url_field(), "x");
        dialog->device_id_field()->setText("dev-5");
        dialog->save_button()->click();
    }});
    app.show_settings();
    ASSERT_TRUE(settle(script));
    // The file is parsed directly, because the tray's own settings have the policy laid over them:
    // the file must hold the user's address while memory holds the administrator's.
    const auto file = nlohmann::json::parse(appdata.read(appdata.config()));
    EXPECT_EQ(file["api_url"], "http://own/api");
    EXPECT_EQ(file["device_id"], "dev-5");
    EXPECT_EQ(app.config()["api_url"], "https://it.example/api");
}

// A locked field looked exactly like an editable one: only a hover tooltip
// told why typing did nothing. It is drawn as the style draws a disabled field.
TEST_F(TraySave, AFieldThePolicyLocksLooksDisabled) {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy must be root's: run as root";
    orvane::test::MachinePolicy policy;
    policy.write(R"({"api_url": "https://it.example/api", "locked": ["api_url"]})");
    SettingsDialog dialog(orvane::load_config());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QLineEdit* locked = dialog.api_url_field();
    // Two fields beside it with the same text and size: one disabled, one not.
    const auto drawn_as = [&](bool enabled) {
        // A child of the same dialog, so it inherits the same font, palette and style. It is
        // destroyed on return and leaves the dialog as it was.
        QLineEdit field(locked->text(), &dialog);
        // Same size, but moved down by the dialog's full height, so it does not cover the locked
        // field. grab() renders a widget even when it lies outside the visible area.
        field.setGeometry(locked->geometry().translated(0, dialog.height()));
        field.setEnabled(enabled);
        field.show();
        return field.grab().toImage();
    };
    const QImage shown = locked->grab().toImage();
    EXPECT_EQ(shown, drawn_as(false));
    // Needed beside the check above: in a style that draws enabled and disabled fields alike, that
    // one would pass and prove nothing.
    EXPECT_NE(shown, drawn_as(true));
    EXPECT_EQ(locked->toolTip(), "Postavio administrator");
}

// At the tray's start and at each Save the log-on entry follows the setting.
TEST_F(TraySave, TheLogOnEntryFollowsTheCheckboxAtStartAndAtEachSave) {
    const auto entry = appdata.root() / "autostart" / "orvane.desktop";
    const auto exec = "Exec=" + orvane::desktop_exec(QCoreApplication::applicationFilePath().toStdString());
    // Points the system-wide entry at a path that does not exist, so that an Orvane installed on
    // the test machine cannot influence the result.
    orvane::set_system_auto_start_entry_for_tests(appdata.root() / "no-system-entry");
    std::filesystem::create_directories(entry.parent_path());
    // The temporary stream is closed at the end of the statement, so the stale entry is complete
    // on disk before the tray starts.
    std::ofstream(entry) << "[Desktop Entry]\nExec=/old/orvane\n";
    appdata.write_config(R"({"auto_start": false})");
    orvane::OrvaneApp app(no_reader());
    // With auto_start false, the start alone must remove the entry, even one that names another
    // program path.
    EXPECT_FALSE(std::filesystem::exists(entry));
    // The tray starts unticked, so each round flips the setting. The last one shows that the entry
    // is created again after it has been removed.
    for (bool ticked : {true, false, true}) {
        ModalScript script({[&](QWidget* window) {
            auto* dialog = qobject_cast<SettingsDialog*>(window);
            ASSERT_TRUE(dialog);
            // The checkbox must still show the state left by the round before; otherwise setting
            // it would change nothing and the round would prove nothing.
            EXPECT_NE(dialog->auto_start_box()->isChecked(), ticked);
            dialog->auto_start_box()->setChecked(ticked);
            dialog->save_button()->click();
        }});
        app.show_settings();
        ASSERT_TRUE(settle(script));
        EXPECT_EQ(orvane::load_config()["auto_start"], ticked);
        EXPECT_EQ(std::filesystem::exists(entry), ticked);
        if (ticked) {
            // The line breaks on both sides make this match a whole line, so a longer Exec line
            // that merely begins the same way does not pass.
            EXPECT_NE(appdata.read(entry).find("\n" + exec + "\n"), std::string::npos) << appdata.read(entry);
        }
    }
    // The override is not tied to this fixture and would outlast the test, so it is cleared for
    // the tests that follow.
    orvane::set_system_auto_start_entry_for_tests({});
}

} // namespace
