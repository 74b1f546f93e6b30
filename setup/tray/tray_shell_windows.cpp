#include "setup/tray/tray_shell.h"

#include <QIcon>

namespace orvane {

// The Windows shell shows the tip as it is.
QString plain_tooltip(const QString& text) { return text; }

void show_balloon(QSystemTrayIcon& tray, const QString& title, const QString& text,
                  QSystemTrayIcon::MessageIcon icon) {
    // Qt 5's Windows tray turns a balloon's icon into a new HICON on every
    // call and never destroys it (about 9 KB and a GDI handle per balloon).
    // Given none, it asks Windows for its own information icon instead.
    if (icon == QSystemTrayIcon::Information) {
        tray.showMessage(title, text, QIcon(), 5000);
        return;
    }
    tray.showMessage(title, text, icon, 5000);
}

} // namespace orvane
