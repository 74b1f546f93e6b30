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
    // Handed-over reports a round posts beside its own; by their (negative) tags. Under `mutex`.
    std::map<std::int64_t, Item> live_in_flight;
    std::int64_t last_live_tag = 0;
    // Reports neither written ahead nor delivered, oldest first: in memory
    // until the folder takes them or the service does, or the program ends.
    std::deque<LiveReport> in_memory;
    // The handed-over report being sent, taken from `fresh`: it keeps its place under the bound.
    std::optional<LiveReport> sending;
    bool stopped = false;
    // Past the wait at a stop: answers that still come are left as they are.
    bool abandoned = false;
    // The thread has left its loop: nothing of it is in flight any more.
    bool ended = false;
    bool told_lost = false;  // the reports only in memory were named (at the end of finish)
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

    // Reports held against kMaxInMemory; under `mutex`.
    std::size_t held() const { return fresh.size() + live_in_flight.size() + in_memory.size() + (sending ? 1 : 0); }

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
            if (is_abandoned() || outcome == ReportOutcome::failed) return;
            forget_oldest_in_memory();
        }
    }

    // Posts it on its own, or settles the answer a round got for it (`answer`).
    void send(Item& item, const HttpAnswer* answer = nullptr) {
        struct Done {
            Core& core;
            ~Done() { core.done_sending(); }
        } done{*this};
        std::optional<LiveResult> result;
        try {
            const KeepInMemory keep = [this](const LiveReport& report) { return keep_sent_in_memory(report); };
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
        // Taken before this one is told: a card handed over after its balloon is tried.
        const bool failed = result->outcome != LiveOutcome::delivered && result->outcome != LiveOutcome::refused;
        const Rest rest = failed ? take_the_rest() : Rest{};
        tell(item, *result);
        tell_the_rest(rest);
    }

    // A handed-over report starts at once beside the round's requests
    // (unless its card has one in flight), rather than after them. It keeps
    // its place under the bound while in flight.
    std::optional<Start> next(const std::function<bool(const std::string& uid)>& in_flight) override {
        std::lock_guard lock(mutex);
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
        const std::int64_t tag = --last_live_tag;
        Start start{item.report.uid,
                    {tag, scan_url(*item.report.route.api_url), item.report.body, item.report.route.proxy}};
        live_in_flight.emplace(tag, std::move(item));
        return start;
    }

    void answered(std::int64_t tag, const HttpAnswer& answer) override {
        std::optional<Item> item;
        {
            std::lock_guard lock(mutex);
            auto node = live_in_flight.extract(tag);
            if (!node || abandoned) return;  // abandoned: left queued as it is
            item = std::move(node.mapped());
            sending = item->report;  // its place under the bound, until send() is done with it
        }
        send(*item, &answer);
    }

    // At quit: what was only in memory is gone with the process (also the
    // reports handed over that could not be written ahead); the log keeps
    // their cards. Under `mutex`.
    void tell_memory_lost() {
        std::vector<const LiveReport*> lost;
        for (const LiveReport& report : in_memory) lost.push_back(&report);
        if (sending && !sending->outbox) lost.push_back(&*sending);
        for (const auto& [tag, item] : live_in_flight)
            if (!item.report.outbox) lost.push_back(&item.report);
        for (const Item& item : fresh)
            if (!item.report.outbox) lost.push_back(&item.report);
        if (lost.empty()) return;
        std::string cards;
        for (const LiveReport* report : lost)
            cards += (cards.empty() ? "" : "; ") + log_safe(report->uid) + " read at " + timestamp_of(report->body);
        app_log()->error("sender: {} scans held only in memory are lost at quit: {}", lost.size(), cards);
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
                if (!fresh.empty()) item = take_fresh();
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
    if (!taken) {
        core_->turn_away({std::move(report), ticket});
        return ticket;
    }
    core_->changed.notify_all();
    core_->session.wake();  // a round under way starts it at once
    return ticket;
}

void Sender::stop() {
    std::lock_guard announcing(core_->announcing);
    {
        std::lock_guard lock(core_->mutex);
        core_->stopped = true;
    }
    core_->changed.notify_all();
}

bool Sender::finish(std::chrono::milliseconds patience) {
    stop();
    std::unique_lock lock(core_->mutex);
    const bool settled = core_->finished.wait_for(lock, patience, [this] { return core_->ended; });
    if (!settled) core_->abandoned = true;
    // Named once the wait is over: one held in memory that its service took meanwhile is not lost.
    if (!core_->told_lost) core_->tell_memory_lost();
    core_->told_lost = true;
    return settled;
}

} // namespace orvane
