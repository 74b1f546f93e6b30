#pragma once

// A thread whose owner, at its end, waits a while for it and otherwise lets
// it go: a read or a look under way may outlast the wait, and the thread
// keeps (shares) what it uses.
#include <chrono>
#include <future>
#include <thread>
#include <utility>

namespace orvane {

class TimedJoinThread {
public:
    TimedJoinThread() = default;
    TimedJoinThread(const TimedJoinThread&) = delete;
    TimedJoinThread& operator=(const TimedJoinThread&) = delete;

    // Runs `body` on a thread of its own.
    template <typename Body>
    void start(Body body) {
        std::promise<void> done;
        done_ = done.get_future();
        thread_ = std::thread([body = std::move(body), done = std::move(done)]() mutable {
            body();
            done.set_value();
        });
    }

    // Joins the thread when it ends within `patience`, detaches it otherwise.
    void end(std::chrono::milliseconds patience) {
        if (done_.wait_for(patience) == std::future_status::ready)
            thread_.join();
        else
            thread_.detach();
    }

private:
    std::thread thread_;
    std::future<void> done_;
};

} // namespace orvane
