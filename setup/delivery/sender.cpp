#include "setup/delivery/sender.h"

#include "nfc_reader/common/json_line.h"
#include "nfc_reader/common/log.h"
#include "nfc_reader/common/visible_text.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

using namespace std::chrono_literals;

namespace {

// Reports the sender holds at most: those handed over and not settled yet (the
// one being sent included) and those in memory. A report handed over beyond
// it is turned away at once; one taken always has a place in memory.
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

struct Sender::Core {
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
    // Reports neither written ahead nor delivered, oldest first: in memory
    // until the folder takes them or the service does, or the program ends.
    std::deque<LiveReport> in_memory;
    // The handed-over report being sent, taken from `fresh`: it keeps its place under the bound.
    std::optional<LiveReport> sending;
    bool stopped = false;
    // Held while announcing, so that stop() returns only once no announcement runs.
    std::mutex announcing;

    bool is_stopped() {
        std::lock_guard lock(mutex);
        return stopped;
    }
    bool fresh_waiting() {
        std::lock_guard lock(mutex);
        return stopped || !fresh.empty();
    }

    // Queued reports; opens the outbox (so that what an earlier run left goes out).
    std::size_t waiting() {
        try {
            return delivery->outbox()->queued();
        } catch (const std::exception&) {
            return 0;  // no outbox to be had: tried again in a second
        }
    }

    void tell(const Item& item, const LiveResult& result) {
        std::lock_guard lock(announcing);
        if (is_stopped()) return;
        item.ticket->settle(result.outcome);
        if (announce) announce(item.report, result);
    }

    // Reports held against kMaxInMemory; under `mutex`.
    std::size_t held() const { return fresh.size() + in_memory.size() + (sending ? 1 : 0); }

    // The next handed-over report, counted as being sent until send() is done with it; under `mutex`.
    Item take_fresh() {
        Item item = std::move(fresh.front());
        fresh.pop_front();
        sending = item.report;
        return item;
    }
    void done_sending() {
        std::lock_guard lock(mutex);
        sending.reset();
    }

    static void log_kept_in_memory(const LiveReport& report) {
        app_log()->warn("send_scan: the scan of {} is kept in memory until the program ends ({}); it is sent "
                        "when the service answers, and written ahead once the settings folder takes writes",
                        report_label(report.body), report.not_kept);
    }

    // The report being sent failed and is held nowhere else: it takes the
    // place it had under the bound, so there is room.
    bool keep_sent_in_memory(const LiveReport& report) {
        {
            std::lock_guard lock(mutex);
            if (in_memory.size() >= kMaxInMemory) return false;
            in_memory.push_back(report);
            sending.reset();
        }
        log_kept_in_memory(report);
        return true;
    }

    // A report handed over while the sender holds kMaxInMemory: one written
    // ahead queues in the outbox, another is lost, told at once with its card.
    void turn_away(Item item) {
        if (item.report.outbox) {
            keep_for_later(item.report);
            app_log()->info("send_scan: the scan of {} is kept for later delivery", report_label(item.report.body));
            return tell(item, LiveResult{LiveOutcome::kept, std::nullopt});
        }
        app_log()->error("sender: {} scans wait already; the scan of {} read at {} is lost", kMaxInMemory,
                         log_safe(item.report.uid), timestamp_of(item.report.body));
        tell(item, LiveResult{LiveOutcome::lost, std::nullopt});
    }

    struct Rest {
        std::deque<Item> kept;       // written ahead: queued in the outbox now
        std::deque<Item> to_memory;  // not written ahead: in memory now
    };

    // The reports handed over while the one before (or a round) failed are
    // not tried now: each would wait out the same failure. Those written
    // ahead queue in the outbox; the others go into memory, each in the
    // place it holds under the bound. To be told with tell_the_rest().
    Rest take_the_rest() {
        Rest rest;
        std::lock_guard lock(mutex);
        for (Item& item : fresh) (item.report.outbox ? rest.kept : rest.to_memory).push_back(std::move(item));
        fresh.clear();
        for (Item& item : rest.kept) keep_for_later(item.report);
        for (const Item& item : rest.to_memory) in_memory.push_back(item.report);
        return rest;
    }
    void tell_the_rest(const Rest& rest) {
        for (const Item& item : rest.kept) {
            app_log()->info("send_scan: the scan of {} is kept for later delivery", report_label(item.report.body));
            tell(item, LiveResult{LiveOutcome::kept, std::nullopt});
        }
        for (const Item& item : rest.to_memory) {
            log_kept_in_memory(item.report);
            tell(item, LiveResult{LiveOutcome::kept_in_memory, std::nullopt});
        }
    }
    void keep_the_rest() { tell_the_rest(take_the_rest()); }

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
            if (is_stopped() || outcome == ReportOutcome::failed) return;
            forget_oldest_in_memory();
        }
    }

    void send(Item& item) {
        struct Done {
            Core& core;
            ~Done() { core.done_sending(); }
        } done{*this};
        std::optional<LiveResult> result;
        try {
            result = delivery->send_live(item.report, session, [this] { return is_stopped(); },
                                         [this](const LiveReport& report) { return keep_sent_in_memory(report); });
        } catch (const std::exception& e) {
            app_log()->error("sender: {}", e.what());
            result = LiveResult{item.report.outbox ? LiveOutcome::kept : LiveOutcome::lost, std::nullopt};
            keep_for_later(item.report);
        }
        if (!result) return;  // stopped: left queued as it is
        // Taken before this one is told: a card handed over after its balloon is tried.
        const bool failed = result->outcome != LiveOutcome::delivered && result->outcome != LiveOutcome::refused;
        const Rest rest = failed ? take_the_rest() : Rest{};
        tell(item, *result);
        tell_the_rest(rest);
    }

    // At quit: what was only in memory is gone with the process (also the
    // reports handed over that could not be written ahead); the log keeps
    // their cards. Under `mutex`.
    void tell_memory_lost() {
        std::vector<const LiveReport*> lost;
        for (const LiveReport& report : in_memory) lost.push_back(&report);
        if (sending && !sending->outbox) lost.push_back(&*sending);
        for (const Item& item : fresh)
            if (!item.report.outbox) lost.push_back(&item.report);
        if (lost.empty()) return;
        std::string cards;
        for (const LiveReport* report : lost)
            cards += (cards.empty() ? "" : "; ") + log_safe(report->uid) + " read at " + timestamp_of(report->body);
        app_log()->error("sender: {} scans held only in memory are lost at quit: {}", lost.size(), cards);
    }

    void run() {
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
                if (!fresh.empty()) item = take_fresh();
            }
            if (item) {
                send(*item);
                continue;
            }
            delivery->retry_failed_removals();
            settle_in_memory();
            // The reports handed over while a round waited out a failure would wait out the same.
            if (round && delivery->deliver_queued_reports(session, [this] { return fresh_waiting(); },
                                                          [this] { return is_stopped(); }))
                keep_the_rest();
        }
    }
};

Sender::Sender(Announce announce, std::shared_ptr<Delivery> delivery)
    : core_(std::make_shared<Core>(std::move(announce), std::move(delivery))) {
    std::thread([core = core_] { core->run(); }).detach();
}

Sender::~Sender() { stop(); }

Delivery& Sender::delivery() const { return *core_->delivery; }

std::size_t Sender::unsent() const {
    std::size_t held = 0;
    {
        std::lock_guard lock(core_->mutex);
        held = core_->fresh.size() + core_->in_memory.size();
    }
    return core_->delivery->queued() + held;
}

std::shared_ptr<const Ticket> Sender::hand_over(LiveReport report) {
    auto ticket = std::make_shared<Ticket>();
    bool taken = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->stopped) return ticket;  // never settled: it stays queued
        if (core_->held() < kMaxInMemory) {
            core_->fresh.push_back({std::move(report), ticket});
            taken = true;
        }
    }
    if (taken) core_->changed.notify_all();
    else core_->turn_away({std::move(report), ticket});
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

} // namespace orvane
