#pragma once

// How the tray's texts reach the desktop's shell, which differs between the
// Windows shell and X11 / StatusNotifier hosts: tray_shell_posix.cpp,
// tray_shell_windows.cpp.
#include <QString>
#include <QSystemTrayIcon>

namespace orvane {

// `text` as a tooltip that shows exactly its characters.
QString plain_tooltip(const QString& text);

// Shows `text` under `title` in a balloon of `tray` for 5 s.
void show_balloon(QSystemTrayIcon& tray, const QString& title, const QString& text,
                  QSystemTrayIcon::MessageIcon icon);

} // namespace orvane
