#include "setup/delivery/round_plan.h"

#include "nfc_reader/common/json_line.h"

#include <utility>

namespace orvane {

namespace {

// The card a queued report is for (its body as written ahead); "" when it names none.
std::string uid_of(const std::string& body) {
    const auto value = parse_json(body);
    if (!value) return "";
    return text_member(*value, "uid").value_or("");
}

} // namespace

const Row* RoundPlan::next() {
    if (stopped_ || Clock::now() >= deadline_ || (yield_ && yield_())) {
        stopped_ = true;
        return nullptr;
    }
    for (;;) {
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (busy_cards_.count(it->card)) continue;
            busy_cards_.insert(it->card);
            auto& flying = in_flight_[it->row.id];
            flying = std::move(*it);
            waiting_.erase(it);
            return &flying.row;
        }
        // Every waiting one is held back by its card: look further, a page at a time.
        if (exhausted_ || waiting_.size() >= kLookAhead) return nullptr;
        read_page();
    }
}

Row RoundPlan::settled(std::int64_t id) {
    auto node = in_flight_.extract(id);
    busy_cards_.erase(node.mapped().card);
    return std::move(node.mapped().row);
}

void RoundPlan::read_page() {
    const auto rows = outbox_.next_rows(cursor_, kPage);
    exhausted_ = rows.empty();
    for (const Row& row : rows) {
        cursor_ = row.id;
        waiting_.push_back({row, uid_of(row.body)});
    }
}

} // namespace orvane
