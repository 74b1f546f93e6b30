#pragma once

namespace orvane {

// Sends Qt's own messages to the nfc_reader debug log instead of stderr. The
// serial module warns on every open from a thread Qt did not start; bridge
// mode, whose only output is protocol lines, calls this first.
void route_qt_messages_to_log();

} // namespace orvane
