#pragma once

// The tray's blocking service calls (the test scan, a registration) run on a
// thread of their own, so that the menu still opens and "Zatvori" still ends
// the program while one waits; their results come back to the GUI thread.
#include <QMetaObject>
#include <QObject>

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace orvane {

// The way from a background call back to one object on the GUI thread. The
// call holds it by shared_ptr; the object closes it when it goes, and a
// result that comes later is dropped.
class ReturnPath {
public:
    explicit ReturnPath(QObject* target) : target_(target) {}

    void close() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

    // Queues `function` to run on the target's thread, unless it is closed.
    template <class Function>
    void post(Function function) {
        std::lock_guard lock(mutex_);
        if (target_) QMetaObject::invokeMethod(target_, std::move(function), Qt::QueuedConnection);
    }

private:
    std::mutex mutex_;
    QObject* target_;
};

// Runs `work` (which must not throw) on a thread that nobody waits for: the
// process may end under it, so it holds what it uses by value or shared_ptr.
// Its result goes to `done` on the GUI thread through `path`.
template <class Work, class Done>
void run_in_background(std::shared_ptr<ReturnPath> path, Work work, Done done) {
    std::thread([path = std::move(path), work = std::move(work), done = std::move(done)]() mutable {
        auto result = work();
        path->post([done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
    }).detach();
}

} // namespace orvane
