#include "setup/tray/texts/notification_markup.h"

#ifdef ORVANE_WITH_QT_DBUS
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

namespace orvane {

bool notifications_take_markup() {
#ifdef ORVANE_WITH_QT_DBUS
    // Qt's own test for its D-Bus tray icon; asked once, as Qt does.
    static const bool dbus_tray = [] {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.isConnected() && bus.interface() &&
               bus.interface()->isServiceRegistered(QStringLiteral("org.kde.StatusNotifierWatcher")).value();
    }();
    return dbus_tray;
#else
    return false;  // Windows balloons and Qt's own X11 balloon show plain text
#endif
}

} // namespace orvane
