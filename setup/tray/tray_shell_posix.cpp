#include "setup/tray/tray_shell.h"

#include <QTextDocument>

namespace orvane {

// Qt's own tooltip (X11) and a StatusNotifier host take a text that looks like
// markup as rich text (Qt::mightBeRichText); such a text goes as rich text that
// shows exactly its characters.
QString plain_tooltip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text) : text;
}

void show_balloon(QSystemTrayIcon& tray, const QString& title, const QString& text,
                  QSystemTrayIcon::MessageIcon icon) {
    tray.showMessage(title, text, icon, 5000);
}

} // namespace orvane
