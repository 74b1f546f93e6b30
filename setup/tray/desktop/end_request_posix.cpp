/*
 * Turns SIGTERM, SIGINT and SIGHUP into the Qt signal requested() by way of a non-blocking pipe.
 * The constructor makes the pipe, then a notifier on its read end, and installs the handlers last,
 * so that a handler finds a descriptor to write to. The byte a handler writes wakes the event
 * loop, where the notifier's slot empties the pipe and emits. The write end is a process-wide
 * variable, hence one instance at a time.
 */
#include "setup/tray/desktop/end_request.h"

#include "nfc_reader/common/log.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {

namespace {

// The handler may only write a byte: the GUI thread reads it through the
// notifier (the self-pipe idiom of Qt's "Calling Qt Functions From Unix
// Signal Handlers").
int g_write_end = -1;
constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};

// Keeps errno because the signal may land between a failed call and the check of its error. When
// the pipe is full the write fails instead of blocking, and the bytes already waiting still wake
// the notifier.
void on_signal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(g_write_end, &byte, 1);
    errno = saved;
}

} // namespace

struct EndRequest::Catch {
    int read_end = -1;
    int write_end = -1;
    std::unique_ptr<QSocketNotifier> notifier;

    // The default actions come back before the descriptors close: a handler running later would
    // write to a closed or reused number.
    ~Catch() {
        for (const int number : kSignals) std::signal(number, SIG_DFL);
        g_write_end = -1;
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

EndRequest::EndRequest() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        app_log()->warn("tray: cannot catch an end request ({}); one ends the tray at once", errno);
        return;
    }
    catch_ = std::make_unique<Catch>();
    catch_->read_end = ends[0];
    catch_->write_end = ends[1];
    g_write_end = ends[1];
    catch_->notifier = std::make_unique<QSocketNotifier>(ends[0], QSocketNotifier::Read);
    connect(catch_->notifier.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // Read until empty, or the notifier would fire again for the leftovers; several signals
        // caught before this runs give one requested().
        while (::read(catch_->read_end, bytes, sizeof bytes) > 0) {
        }
        app_log()->info("tray: asked to end by a signal");
        emit requested();
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) sigaction(number, &action, nullptr);
}

EndRequest::~EndRequest() = default;

} // namespace orvane
