#pragma once

// The tray's user-facing texts that depend on data, kept free of Qt so that
// the worker thread can build them and tests can read them as plain strings.
#include "nfc_reader/backends/serial/serial_lock.h"
#include "nfc_reader/reader_kind.h"
#include "setup/settings/settings.h"
#include "setup/tray/texts/till_state.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Their fixed parts are in setup/tray/texts/ui_texts.h.
namespace orvane {

// The emoji shown for a reader kind in the tooltip and the detection notice.
std::string reader_icon(const std::string& kind);

// The reader as the tooltip names it: icon and name (its invisible characters
// dropped, line breaks as spaces, at most 100 characters), and a word when it
// does not answer.
std::string reader_label(const std::string& kind, const std::string& name, bool answers = true);

// Text from the service made fit for a balloon or message box: no invisible
// character (is_invisible_character; line breaks and tabs become spaces), at
// most 100 characters, the last "…" when cut. Malformed UTF-8 becomes U+FFFD.
std::string shown_service_text(const std::string& text);
// The same, cut at `limit` characters.
std::string shown_service_text(const std::string& text, std::size_t limit);

// The till's state in a word or three (the tooltip's first line).
std::string till_state_words(TillState state);

// The tray icon's tooltip: "Orvane" until a reader is known; then "Orvane — "
// and the state in words, a line with the reader's icon and name, and a line
// while scan reports wait in the outbox.
std::string tray_tooltip(TillState state, const std::string& reader_label, std::size_t unsent_scans);

// A whole balloon, tooltip or status window text as it is shown: the
// invisible characters dropped but line breaks (LF) and U+FE0F (which the
// program's own emoji carry), nothing cut. Outside pieces in it (reader
// names, the service's texts) have been made fit before, in full.
std::string shown_text(const std::string& text);

// The status window's lines, top to bottom; one more while scan reports
// wait in the outbox, one after the reader's while it does not answer, and
// one naming the folder of orvane.log when `log_folder` is given.
// The reader's name as in reader_label; the address and the identity as the
// service client would use them (see setup/settings/settings.h).
std::vector<std::string> status_lines(const std::string& reader_name,
                                      const std::string& reader_kind, const Settings& config,
                                      std::size_t unsent_scans = 0, bool reader_answers = true,
                                      const std::string& log_folder = {});

// The status window's line for a serial port refused for a lock file.
std::string serial_lock_line(const SerialPortLock& lock);

// The status window's lines about the way to the service: the proxy in use
// for the address, when one is (never its credentials), and a warning while
// the address is plain http to a host other than loopback.
std::vector<std::string> connection_lines(const Settings& config);

// The status window's line for the protocol the latest connection to the
// service's address settled on ("Protokol: HTTP/2"); "" before the first one.
std::string protocol_line(const Settings& config);

std::string join_lines(const std::vector<std::string>& lines);

// A device identity for the log: "…" and its last characters (a quarter of
// them, at most four), as UIDs are masked.
std::string masked_device_id(const std::string& device_id);

// The service's action as the scan balloon's second line shows it: its codes
// "check_in" and "check_out" (any case) in Croatian, any other text as it
// comes, filtered as shown_service_text does (at most 64 characters).
std::string action_text(const std::string& action);

// The scan notification's text; an empty result counts as none. The
// service's action, when it gives one, is its second line (action_text).
std::string scan_notice_text(const std::string& uid,
                             const std::optional<nlohmann::ordered_json>& result);

// The test scan's notification text for a card that was read.
std::string test_scan_text(const std::string& uid,
                           const std::optional<nlohmann::ordered_json>& result);

} // namespace orvane
