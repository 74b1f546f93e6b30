#include "setup/tray/tray_mode.h"

#include "nfc_reader/common/log.h"
#include "setup/http/http_post.h"
#include "setup/log/logging.h"
#include "setup/tray/orvane_app.h"
#include "setup/tray/texts/qt_translation.h"
#include "setup/tray/desktop/end_request.h"
#include "setup/tray/desktop/single_instance.h"
#include "setup/tray/texts/ui_texts.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>

namespace orvane {

namespace {

// After the event loop the worker may still sit in a read or a report: leave
// without running destructors it could race, once the log is on disk and the
// icon is gone (Windows keeps a ghost icon of a tray that never removed it).
// The answers of the requests in flight are awaited a moment first (what the
// service took is then not sent again), and only then the lock goes: `orvane
// quit` returns once this tray is done, so a tray started right after it never
// sends again what this one still waits on.
[[noreturn]] void leave(int status, OrvaneApp& tray, SingleInstance& instance) {
    tray.hide();
    tray.sender().finish(kSettleAtQuit);
    instance.release();
    flush_logs();
    std::fflush(nullptr);
    // _Exit rather than quick_exit, which mingw's C runtime lacks; no
    // at_quick_exit handler is registered anywhere.
    std::_Exit(status);
}

} // namespace

int run_tray(int argc, char** argv) {
    init_http_client();  // before any thread; a failure shows in each post
    configure_logging();
    // The tray draws nothing with OpenGL; without this, Qt on X11 loads the GL
    // driver just to probe it (Mesa's software one alone is ~50 MB resident).
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION")) qputenv("QT_XCB_GL_INTEGRATION", "none");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    install_qt_translation();

    SingleInstance instance;
    if (!instance.claim()) return 0;

    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        app_log()->error("tray: the desktop offers no system tray (no tray host runs); this one exits");
        QMessageBox::critical(nullptr, ui_text::kErrorTitle, ui_text::kNoSystemTray);
        flush_logs();
        return 1;
    }

    EndRequest end_request;  // before the tray: a request during its start is kept for its loop
    OrvaneApp tray;
    QObject::connect(&instance, &SingleInstance::activation_requested, &tray,
                     &OrvaneApp::show_status, Qt::QueuedConnection);
    QObject::connect(&instance, &SingleInstance::quit_requested, &tray, &OrvaneApp::shutdown,
                     Qt::QueuedConnection);
    QObject::connect(&end_request, &EndRequest::requested, &tray, &OrvaneApp::shutdown, Qt::QueuedConnection);
    leave(app.exec(), tray, instance);
}

int quit_tray(int argc, char** argv) {
    // No display needed: an installer may run where no desktop is.
    QCoreApplication app(argc, argv);
    switch (SingleInstance::quit_running(10000)) {
    case SingleInstance::QuitResult::ended: return 0;
    case SingleInstance::QuitResult::none_running: return 1;
    case SingleInstance::QuitResult::still_running: break;
    }
    return 2;
}

} // namespace orvane
