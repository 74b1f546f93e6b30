#include "setup/delivery/sender.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"
#include "setup/attendance/attendance_client.h"

#include <algorithm>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace orvane {

using namespace std::chrono_literals;

namespace {

// Reports in memory at most; beyond, a report that cannot be kept is lost (and told).
constexpr std::size_t kMaxInMemory = 1000;

// When a report's card was read, for the log; "?" when its body names no time.
std::string timestamp_of(const std::string& body) {
    const auto report = parse_json(body);
    const auto timestamp = report ? text_member(*report, "timestamp") : std::nullopt;
    return timestamp ? log_safe(*timestamp) : "?";
}

} // namespace

std::optional<LiveOutcome> Ticket::outcome() const {
    std::lock_guard lock(mutex_);
    return outcome_;
}

std::optional<LiveOutcome> Ticket::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    settled_.wait_for(lock, timeout, [this] { return outcome_.has_value(); });
    return outcome_;
}

void Ticket::settle(LiveOutcome outcome) {
    {
        std::lock_guard lock(mutex_);
        outcome_ = outcome;
    }
    settled_.notify_all();
}

struct Sender::Core : LiveLane {
    struct Item {
        LiveReport report;
        std::shared_ptr<Ticket> ticket;
    };

    Core(Announce announce_to, std::shared_ptr<Delivery> delivery_of)
        : announce(std::move(announce_to)), delivery(std::move(delivery_of)) {}

    Announce announce;
    const std::shared_ptr<Delivery> delivery;
    // Used by the sender thread alone: connections and TLS sessions kept between reports.
    HttpSession session;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> fresh;
    // Handed-over reports a round posts beside its own; by their (negative) tags.
    std::map<std::int64_t, Item> live_in_flight;
    std::int64_t last_live_tag = 0;
    // Reports neither written ahead nor delivered, oldest first: in memory
    // until the folder takes them or the service does, or the program ends.
    std::deque<LiveReport> in_memory;
    bool stopped = false;
    // Past the wait at a stop: answers that still come are left as they are.
    bool abandoned = false;
    // The thread has left its loop: nothing of it is in flight any more.
    bool ended = false;
    std::condition_variable finished;
    // Held while announcing, so that stop() returns only once no announcement runs.
    std::mutex announcing;

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    bool is_abandoned() {
        std::lock_guard lock(mutex);
        return abandoned;
    }
    bool fresh_waiting() {
        std::lock_guard lock(mutex);
        return stopped || !fresh.empty();
    }
    // A round stops starting at a stop, and for a handed-over report that
    // cannot go beside it (no address: it is settled on its own).
    bool round_yields() {
        std::lock_guard lock(mutex);
        return stopped ||
               std::any_of(fresh.begin(), fresh.end(), [](const Item& item) { return !item.report.route.api_url; });
    }

    // Queued reports; opens the outbox (so that what an earlier run left goes out).
    std::size_t waiting() {
        try {
            return delivery->outbox()->queued();
        } catch (const std::exception&) {
            return 0;  // no outbox to be had: tried again in a second
        }
    }

    // Settled also while stopping; announced only before.
    void tell(const Item& item, const LiveResult& result) {
        std::lock_guard lock(announcing);
        item.ticket->settle(result.outcome);
        if (!is_stopped() && announce) announce(item.report, result);
    }

    bool keep_in_memory(const LiveReport& report) {
        std::lock_guard lock(mutex);
        if (in_memory.size() >= kMaxInMemory) return false;
        in_memory.push_back(report);
        app_log()->warn("send_scan: the scan of {} is kept in memory until the program ends ({}); it is sent "
                        "when the service answers, and written ahead once the settings folder takes writes",
                        report_label(report.body), report.not_kept);
        return true;
    }

    // The reports handed over while the one before (or a round) failed are
    // not tried now: each would wait out the same failure. Those written
    // ahead queue in the outbox; the others go into memory while there is
    // room, else are tried, as they have no other chance.
    void keep_the_rest() {
        std::deque<Item> kept;
        std::deque<Item> to_memory;
        {
            std::lock_guard lock(mutex);
            for (auto it = fresh.begin(); it != fresh.end();) {
                if (it->report.outbox) {
                    kept.push_back(std::move(*it));
                } else if (in_memory.size() + to_memory.size() < kMaxInMemory) {
                    to_memory.push_back(std::move(*it));
                } else {
                    ++it;
                    continue;
                }
                it = fresh.erase(it);
            }
        }
        for (Item& item : kept) {
            keep_for_later(item.report);
            app_log()->info("send_scan: the scan of {} is kept for later delivery", report_label(item.report.body));
            tell(item, LiveResult{LiveOutcome::kept, std::nullopt});
        }
        for (Item& item : to_memory)
            if (keep_in_memory(item.report)) tell(item, LiveResult{LiveOutcome::kept_in_memory, std::nullopt});
    }

    std::optional<LiveReport> oldest_in_memory() {
        std::lock_guard lock(mutex);
        if (in_memory.empty()) return std::nullopt;
        return in_memory.front();
    }
    void forget_oldest_in_memory() {
        std::lock_guard lock(mutex);
        if (!in_memory.empty()) in_memory.pop_front();
    }

    // The reports in memory, oldest first: written ahead as soon as the
    // outbox takes them, else posted when a round is due, until one fails.
    // A handed-over report goes first.
    void settle_in_memory() {
        while (const auto report = oldest_in_memory()) {
            if (delivery->write_in_memory(report->body)) {
                forget_oldest_in_memory();
                continue;
            }
            if (delivery->until_round_due() != std::chrono::steady_clock::duration::zero() || fresh_waiting()) return;
            const ReportOutcome outcome = delivery->send_in_memory(session, report->body);
            if (is_abandoned() || outcome == ReportOutcome::failed) return;
            forget_oldest_in_memory();
        }
    }

    // Posts it on its own, or settles the answer a round got for it (`answer`).
    void send(Item& item, const HttpAnswer* answer = nullptr) {
        std::optional<LiveResult> result;
        const KeepInMemory keep = [this](const LiveReport& report) { return keep_in_memory(report); };
        try {
            if (answer)
                result = delivery->settle_live(item.report, *answer, keep);
            else
                result = delivery->send_live(item.report, session, [this] { return is_abandoned(); }, keep);
        } catch (const std::exception& e) {
            app_log()->error("sender: {}", e.what());
            result = LiveResult{item.report.outbox ? LiveOutcome::kept : LiveOutcome::lost, std::nullopt};
            keep_for_later(item.report);
        }
        if (!result) return;  // abandoned: left queued as it is
        tell(item, *result);
        if (result->outcome != LiveOutcome::delivered && result->outcome != LiveOutcome::refused) keep_the_rest();
    }

    // A handed-over report starts at once beside the round's requests
    // (unless its card has one in flight), rather than after them.
    std::optional<Start> next(const std::function<bool(const std::string& uid)>& in_flight) override {
        std::unique_lock lock(mutex);
        if (stopped) return std::nullopt;
        std::set<std::string> waiting_cards;  // a card's reports go in their order
        auto it = fresh.begin();
        for (; it != fresh.end(); ++it) {
            const LiveReport& report = it->report;
            if (!report.route.api_url) return std::nullopt;  // the round yields to it
            if (waiting_cards.insert(report.uid).second && !in_flight(report.uid)) break;
        }
        if (it == fresh.end()) return std::nullopt;
        Item item = std::move(*it);
        fresh.erase(it);
        lock.unlock();
        const std::int64_t tag = --last_live_tag;
        Start start{item.report.uid,
                    {tag, scan_url(*item.report.route.api_url), item.report.body, item.report.route.proxy}};
        live_in_flight.emplace(tag, std::move(item));
        return start;
    }

    void answered(std::int64_t tag, const HttpAnswer& answer) override {
        auto node = live_in_flight.extract(tag);
        if (!node || is_abandoned()) return;  // abandoned: left queued as it is
        send(node.mapped(), &answer);
    }

    // At quit: what was only in memory is gone with the process; the log keeps its cards.
    void tell_memory_lost() {
        if (in_memory.empty()) return;
        std::string cards;
        for (const LiveReport& report : in_memory)
            cards += (cards.empty() ? "" : "; ") + log_safe(report.uid) + " read at " + timestamp_of(report.body);
        app_log()->error("sender: {} scans held only in memory are lost at quit: {}", in_memory.size(), cards);
    }

    void run() {
        serve();
        {
            std::lock_guard lock(mutex);
            ended = true;
        }
        finished.notify_all();
    }

    void serve() {
        for (;;) {
            std::optional<Item> item;
            // Queued reports are looked at every second at least (a failed test
            // scan may have queued one); otherwise it sleeps. Outside the lock:
            // the first look opens the outbox, and hand_over must not wait for that.
            const auto due = delivery->until_round_due();
            const bool round = due == std::chrono::steady_clock::duration::zero() && waiting() > 0;
            {
                std::unique_lock lock(mutex);
                const auto sleep = std::min<std::chrono::steady_clock::duration>(due, 1s);
                changed.wait_for(lock, sleep > std::chrono::steady_clock::duration::zero() ? sleep : 1s,
                                 [this, round] { return round || stopped || !fresh.empty(); });
                if (stopped) return;
                if (!fresh.empty()) {
                    item = std::move(fresh.front());
                    fresh.pop_front();
                }
            }
            if (item) {
                send(*item);
                continue;
            }
            delivery->retry_failed_removals();
            settle_in_memory();
            // The reports handed over while a round waited out a failure would wait out the same.
            if (round && delivery->deliver_queued_reports(session, [this] { return round_yields(); },
                                                          [this] { return is_abandoned(); }, this))
                keep_the_rest();
        }
    }
};

Sender::Sender(Announce announce, std::shared_ptr<Delivery> delivery)
    : core_(std::make_shared<Core>(std::move(announce), std::move(delivery))) {
    std::thread([core = core_] { core->run(); }).detach();
}

Sender::~Sender() { finish(std::chrono::milliseconds::zero()); }

Delivery& Sender::delivery() const { return *core_->delivery; }

std::size_t Sender::unsent() const {
    std::size_t in_memory = 0;
    {
        std::lock_guard lock(core_->mutex);
        in_memory = core_->in_memory.size();
    }
    return core_->delivery->queued() + in_memory;
}

std::shared_ptr<const Ticket> Sender::hand_over(LiveReport report) {
    auto ticket = std::make_shared<Ticket>();
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopped) return ticket;  // never settled: it stays queued
        core_->fresh.push_back({std::move(report), ticket});
    }
    core_->changed.notify_all();
    core_->session.wake();  // a round under way starts it at once
    return ticket;
}

void Sender::stop() {
    std::lock_guard announcing(core_->announcing);
    {
        std::lock_guard lock(core_->mutex);
        if (!core_->stopped) core_->tell_memory_lost();
        core_->stopped = true;
    }
    core_->changed.notify_all();
}

bool Sender::finish(std::chrono::milliseconds patience) {
    stop();
    std::unique_lock lock(core_->mutex);
    if (core_->finished.wait_for(lock, patience, [this] { return core_->ended; })) return true;
    core_->abandoned = true;
    return false;
}

} // namespace orvane
