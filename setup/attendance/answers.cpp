/*
 * Sorts HTTP answers into accepted, refused or failed and words them for the log. classify_answer
 * rules out the proxy's own answers before classify_status looks at the number. answer_detail
 * takes its wait from retry_after_of, so the log shows the capped value.
 */
#include "setup/attendance/answers.h"

#include "nfc_reader/common/visible_text.h"

#include <algorithm>

namespace orvane {

ReportOutcome classify_status(long status) {
    if (status >= 200 && status < 300) return ReportOutcome::accepted;
    if (status >= 400 && status < 500 && status != 408 && status != 429) return ReportOutcome::refused;
    return ReportOutcome::failed;
}

ReportOutcome classify_answer(const HttpAnswer& answer) {
    return answer.from_proxy ? ReportOutcome::failed : classify_status(answer.status);
}

std::chrono::seconds retry_after_of(const HttpAnswer& answer) {
    if (answer.status != 429 && answer.status != 503) return std::chrono::seconds::zero();
    // A Retry-After of 7200 s comes back as 3600 s.
    return std::min(answer.retry_after, kLongestRetryAfter);
}

// Also true for status 0, when no answer came.
bool not_final(long status) { return status < 200 || (status >= 300 && status < 400); }

std::string answer_detail(const HttpAnswer& answer) {
    if (!answer.answered()) return log_safe(answer.error);  // curl's detail may quote the server
    std::string detail = (answer.from_proxy ? "the proxy answered HTTP " : "HTTP ") + std::to_string(answer.status);
    if (answer.status < 200 || answer.status >= 300) {
        if (!answer.location.empty()) detail += " to " + answer.location;
        if (answer.status >= 300 && answer.status < 400) detail += " (redirects are not followed)";
        // Only 429 and 503 give a wait above zero, so a redirect never gets this suffix.
        if (const auto wait = retry_after_of(answer); wait > std::chrono::seconds::zero())
            detail += " (Retry-After: " + std::to_string(wait.count()) + " s)";
    }
    return detail;
}

} // namespace orvane
