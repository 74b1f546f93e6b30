#include "nfc_reader/qt_messages.h"

// Qt is part of the reader core only with the serial backend.
#ifdef ORVANE_WITH_SERIAL

#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"

#include <QString>
#include <QtGlobal>

namespace orvane {

namespace {

void to_reader_log(QtMsgType /*type*/, const QMessageLogContext& /*context*/,
                   const QString& message) {
    try {
        reader_log()->debug("qt: {}", log_safe(message.toStdString()));
    } catch (...) {
    }
}

} // namespace

void route_qt_messages_to_log() {
    qInstallMessageHandler(to_reader_log);
}

} // namespace orvane

#else

namespace orvane {

void route_qt_messages_to_log() {}

} // namespace orvane

#endif
