// The menu entry "🩺 Dijagnostika": the bundle for support on the Desktop,
// with what the running tray knows, and the folder opened for the user.
#include "tray_fixture.h"

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QtGui/private/qzipreader_p.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace {

// Takes the folder the tray asks the desktop to open: no file manager starts.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// HOME moved to `path` for one test, so that its Desktop is a temporary one.
class TempHome {
public:
    explicit TempHome(std::filesystem::path path) : path_(std::move(path)) {
        if (const char* home = std::getenv("HOME")) previous_ = home;
        std::filesystem::create_directories(path_);
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~TempHome() {
        if (previous_) ::setenv("HOME", previous_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> previous_;
};

class TrayDiagnostics : public orvane::test::TrayFixture {};

TEST_F(TrayDiagnostics, TheMenuEntryWritesTheBundleToTheDesktopAndOpensIt) {
    TempHome home(appdata.root() / "home");
    const auto desktop = home.path() / "Desktop";
    std::filesystem::create_directory(desktop);
    OpenedUrls opened;
    QDesktopServices::setUrlHandler("file", &opened, "open");
    orvane::OrvaneApp app(orvane::test::scripted_backends(reader, orvane::ReaderKind::pcsc, "ACS ACR122U 00 00"));

    action(app, "🩺 Dijagnostika")->trigger();
    const auto balloon = orvane::test::wait_for_balloon("Dijagnostika", 15000);
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_TRUE(balloon);
    const QString label = "Spremljeno za podršku: ";
    ASSERT_TRUE(balloon->text.startsWith(label)) << balloon->text.toStdString();
    const std::filesystem::path file = balloon->text.mid(label.size()).toStdString();
    EXPECT_EQ(file.parent_path(), desktop);
    EXPECT_EQ(opened.urls, QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(desktop.string()))});

    QZipReader zip(QString::fromStdString(file.string()));
    ASSERT_TRUE(zip.exists()) << file;
    const auto readers = nlohmann::json::parse(zip.fileData("readers.json").toStdString());
    ASSERT_FALSE(readers.empty());
    EXPECT_EQ(readers[0], (nlohmann::json{{"kind", "pcsc"}, {"name", "ACS ACR122U 00 00"}, {"state", "in use"}}));
    const auto outbox = nlohmann::json::parse(zip.fileData("outbox.json").toStdString());
    EXPECT_EQ(outbox["unsent_in_tray"], 0) << outbox.dump();
    EXPECT_EQ(outbox["queued"], 0) << outbox.dump();
}

} // namespace

#include "test_tray_diagnostics.moc"
