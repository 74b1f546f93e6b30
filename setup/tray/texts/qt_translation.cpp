#include "setup/tray/texts/qt_translation.h"

#include "nfc_reader/common/log.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#ifdef ORVANE_EMBEDDED_QT_TRANSLATION
// Q_INIT_RESOURCE may not stand inside a namespace; it keeps the static
// library's resource in the program.
static void init_translation_resource() { Q_INIT_RESOURCE(qt_translation); }
#endif

namespace orvane {

bool install_qt_translation() {
#ifdef ORVANE_EMBEDDED_QT_TRANSLATION
    // A till has no Qt translations folder.
    init_translation_resource();
    const QString folder = QStringLiteral(":/translations");
#else
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
#endif
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_hr"), folder)) {
        app_log()->warn("no qtbase_hr.qm in {}: Qt's own buttons stay in English", folder.toStdString());
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

} // namespace orvane
