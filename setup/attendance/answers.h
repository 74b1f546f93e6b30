#pragma once

// Reading the service's answers: what a status means for a report, and an
// answer told for the log. None of these throws.

#include "setup/http/http_post.h"

#include <chrono>
#include <string>

namespace orvane {

// How one attempt to report a scan ended.
enum class ReportOutcome {
    accepted,  // answered 2xx
    refused,   // a 4xx that will not change on a retry: the service does not want this scan
    failed,    // may pass later: no answer, 1xx, 3xx (never followed), 5xx, 408, 429
};

// `status` is the HTTP status of the answer, 0 when none came. A status that
// came with a broken body still counts: the service has the report.
ReportOutcome classify_status(long status);
// The outcome of an attempt: as its status says, but the proxy's own answer
// is a failure that may pass, never the service's refusal.
ReportOutcome classify_answer(const HttpAnswer& answer);
// The longest wait a Retry-After is taken for.
inline constexpr std::chrono::seconds kLongestRetryAfter{3600};
// The wait a 429 or 503 asked for (its Retry-After, in either form), at most
// kLongestRetryAfter; zero for any other answer, and when it named none.
std::chrono::seconds retry_after_of(const HttpAnswer& answer);
// 1xx and 3xx: an answer, but no final one (a redirect is never followed).
bool not_final(long status);
// An answer for the log: the error text, or the status (with where a
// redirect pointed, never followed, and the wait a Retry-After asked for).
std::string answer_detail(const HttpAnswer& answer);

} // namespace orvane
