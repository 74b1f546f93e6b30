// The diagnostics bundle as a zip (Qt's own zip writer, which both the Linux
// and the static Windows Qt carry), where it goes, and its command.
#include "setup/tray/diagnostics/diagnostics.h"

#include "setup/http/proxy.h"
#include "setup/settings/policy.h"
#include "setup/settings/settings.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QSysInfo>
#include <QtGui/private/qzipwriter_p.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

// orvane.log and the older files it rotates into (setup/log/logging.cpp).
constexpr int kLogFiles = 4;
constexpr std::uint64_t kMaxLogBytes = 4 << 20;

QString q(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(text.data()), static_cast<int>(text.size()));
}

std::filesystem::path path_of(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.constData()),
                                               static_cast<std::size_t>(utf8.size())));
}

QByteArray bytes(const std::string& text) { return QByteArray::fromStdString(text); }
QByteArray bytes(const Json& json) { return bytes(json.dump(2) + "\n"); }

std::string folder_text(const std::function<std::filesystem::path()>& folder) {
    try {
        return q(folder()).toStdString();
    } catch (const std::exception& e) {
        return std::string("(none: ") + e.what() + ")";
    }
}

QByteArray about() {
    std::string text = "Orvane " ORVANE_VERSION "\n";
    text += "Platform: " + QSysInfo::prettyProductName().toStdString() + " (" + QSysInfo::kernelType().toStdString() +
            " " + QSysInfo::kernelVersion().toStdString() + ", " + QSysInfo::currentCpuArchitecture().toStdString() +
            ")\n";
    text += "Built for: " + QSysInfo::buildAbi().toStdString() + ", Qt " + qVersion() + "\n";
    text += "Written: " + QDateTime::currentDateTime().toString(Qt::ISODate).toStdString() + "\n";
    text += "Settings and log folder: " + folder_text(settings_folder) + "\n";
    text += "Policy file: " + folder_text(policy_path) + "\n";
    return bytes(text);
}

// What a log may still hold that support need not see: a card's whole UID
// (a line from an older version, a reader's debug line) and the proxy's
// credentials.
QByteArray scrubbed_log(std::string text, const std::string& proxy) {
    const std::string bare = proxy_without_credentials(proxy);
    if (bare != proxy) {
        const auto scheme = proxy.find("://");
        const std::string credentials = proxy.substr(scheme == std::string::npos ? 0 : scheme + 3,
                                                     proxy.size() - bare.size());
        for (auto at = text.find(credentials); at != std::string::npos; at = text.find(credentials, at))
            text.replace(at, credentials.size(), "…@");
    }
    // Four byte pairs or more (a time of day has three), masked as the log masks a UID.
    static const QRegularExpression kUid("\\b(?:[0-9A-Fa-f]{2}:){2,}([0-9A-Fa-f]{2}:[0-9A-Fa-f]{2})\\b");
    return QString::fromStdString(text).replace(kUid, "…:\\1").toUtf8();
}

void add_logs(QZipWriter& zip) {
    std::error_code error;
    if (!std::filesystem::exists(settings_folder(), error)) return;
    const auto folder = settings_folder_handle();
    const std::string proxy = proxy_setting(load_config_if_there());
    for (int i = 0; i < kLogFiles; ++i) {
        const std::string name = i == 0 ? "orvane.log" : "orvane." + std::to_string(i) + ".log";
        auto file = folder->open_for_reading(name);
        if (!file.is_open()) continue;
        const auto text = file.read_all(kMaxLogBytes);
        zip.addFile(QString::fromStdString("logs/" + name), text ? scrubbed_log(*text, proxy) : "(too long to read)\n");
    }
}

Json readers(const DiagnosticsSources& sources) {
    Json list = Json::array();
    const auto add = [&](const ListedReader& reader) {
        list.push_back({{"kind", reader.kind}, {"name", reader.name}, {"state", reader.state}});
    };
    if (sources.tray) add(sources.tray->reader);
    for (const auto& reader : system_readers()) add(reader);
    return list;
}

Json outbox_part(const DiagnosticsSources& sources) {
    try {
        std::shared_ptr<Outbox> outbox = sources.outbox;
        std::error_code error;
        if (!outbox && !std::filesystem::exists(Outbox::file_in(settings_folder()), error))
            return {{"problem", sources.outbox_problem.empty() ? "no outbox file" : sources.outbox_problem}};
        if (!outbox) outbox = std::make_shared<Outbox>(settings_folder());
        Json summary = outbox_summary(*outbox);
        if (sources.tray) summary["unsent_in_tray"] = sources.tray->unsent;
        return summary;
    } catch (const std::exception& e) {
        return {{"problem", e.what()}};
    }
}

} // namespace

void write_diagnostics(const std::filesystem::path& file, const DiagnosticsSources& sources) {
    // Built in memory: the zip writer closes its device, which a QSaveFile
    // must not be before its commit. A few MiB at most (the logs are capped).
    QBuffer built;
    built.open(QIODevice::WriteOnly);
    QZipWriter zip(&built);
    zip.setCompressionPolicy(QZipWriter::AutoCompress);
    zip.addFile("about.txt", about());
    zip.addFile("settings.json", bytes(settings_with_sources()));
    zip.addFile("readers.json", bytes(readers(sources)));
    zip.addFile("outbox.json", bytes(outbox_part(sources)));
    try {
        add_logs(zip);
    } catch (const std::exception& e) {
        zip.addFile("logs/problem.txt", bytes(std::string(e.what()) + "\n"));
    }
    zip.close();
    if (zip.status() != QZipWriter::NoError) throw std::runtime_error("the zip could not be built");

    QSaveFile out(q(file));
    if (!out.open(QIODevice::WriteOnly) || out.write(built.data()) != built.data().size() || !out.commit())
        throw std::runtime_error(out.errorString().toStdString());
    // It holds the log: the user's alone, as the log is.
    QFile::setPermissions(q(file), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

std::filesystem::path diagnostics_folder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (!desktop.isEmpty() && QFileInfo(desktop).isDir()) return path_of(desktop);
    return path_of(QDir::homePath());
}

std::filesystem::path new_diagnostics_file(const std::filesystem::path& folder) {
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd-HHmmss");
    return folder / path_of("orvane-dijagnostika-" + stamp + ".zip");
}

int diagnostics_command(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // no display needed: a remote shell has none
    // Qt's arguments: on Windows from the wide command line, whatever the code page.
    const QStringList arguments = QCoreApplication::arguments();
    const std::filesystem::path file = arguments.size() > 2 ? std::filesystem::absolute(path_of(arguments.at(2)))
                                                            : new_diagnostics_file(diagnostics_folder());
    try {
        write_diagnostics(file, {});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvane diagnostics: cannot write %s: %s\n", q(file).toUtf8().constData(), e.what());
        return 1;
    }
    std::printf("%s\n", q(file).toUtf8().constData());
    std::fflush(stdout);
    return 0;
}

} // namespace orvane
