#pragma once

// What the HTTP/2 tests ask of the reports a service received, natively and
// under wine: any request type with uid, location (the report's turn),
// start_ns and end_ns.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace orvane::test {

// "" when every card's reports came in their order, none started before the one before it was answered.
template <class Request>
std::string out_of_order(const std::vector<Request>& requests) {
    std::map<std::string, std::vector<Request>> by_card;
    for (const auto& r : requests) by_card[r.uid].push_back(r);
    for (auto& [card, sent] : by_card) {
        std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.start_ns < b.start_ns; });
        for (std::size_t turn = 0; turn < sent.size(); ++turn) {
            if (sent[turn].location != std::to_string(turn)) return card + ": report " + sent[turn].location + " came " + std::to_string(turn) + "th";
            if (turn > 0 && sent[turn].start_ns < sent[turn - 1].end_ns) return card + ": two in flight at once";
        }
    }
    return "";
}

// The most requests the service had in hand at one moment.
template <class Request>
std::size_t most_at_once(const std::vector<Request>& requests) {
    std::size_t most = 0;
    for (const auto& r : requests)
        most = std::max<std::size_t>(most, std::count_if(requests.begin(), requests.end(), [&](const auto& other) {
            return other.start_ns <= r.start_ns && r.start_ns < other.end_ns;
        }));
    return most;
}

} // namespace orvane::test
