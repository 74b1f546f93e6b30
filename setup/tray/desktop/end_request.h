#pragma once

// A request from the system to end the tray (a kill's SIGTERM, as an
// administrator's `pkill -x orvane-tray` before an upgrade sends; a hang-up;
// Ctrl+C in a terminal), turned into a signal on the GUI thread so that the
// tray quits as cleanly as through "❌ Zatvori": POSIX in end_request_posix.cpp;
// on Windows (end_request_windows.cpp) none reaches a windowed program this
// way, so it never fires.

#include <QObject>

#include <memory>

namespace orvane {

class EndRequest : public QObject {
    Q_OBJECT
public:
    // Catches the requests from now on, for as long as it lives (one at a time
    // in a process). Never throws: without its means, a request ends the process
    // at once as before.
    EndRequest();
    ~EndRequest() override;
    EndRequest(const EndRequest&) = delete;
    EndRequest& operator=(const EndRequest&) = delete;

signals:
    void requested();

private:
    struct Catch;
    std::unique_ptr<Catch> catch_;
};

} // namespace orvane
