#pragma once

// Internal to setup/delivery: what becomes of a report in the outbox once the
// service answered it. Neither throws: a disk that refuses is logged.

#include <cstdint>
#include <string>

namespace orvane {

class Outbox;
struct ReportRoute;

// An answered report leaves the outbox; when the disk refuses, it is at least
// never sent again by this process.
void remove_answered(Outbox& outbox, std::int64_t id, const std::string& body);
// A refusal over plain http:// to another host, or through a proxy, may come
// from anyone on the way: the report is set aside for a person to look at,
// not deleted. True when it was set aside.
bool settle_refused(Outbox& outbox, std::int64_t id, const std::string& body, const ReportRoute& route);

} // namespace orvane
