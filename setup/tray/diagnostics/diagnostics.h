#pragma once

// What support asks for, in one zip: the program's version and platform, the
// log files, the settings in effect with where each comes from (no secret:
// proxy and address credentials removed, the device ID masked as the log
// masks it), the readers with their kinds, and the outbox's counts and its
// oldest report's age (its UID masked as the log masks it). Written from the
// tray's menu and by `orvane diagnostics [FILE]`.

#include "setup/delivery/outbox.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// A reader as the bundle lists it.
struct ListedReader {
    std::string kind;  // readerType: "pcsc", "usb", "bluetooth", "mock"
    std::string name;
    std::string state; // "in use", "not answering", "listed by the system"
};

// What only the running tray knows; the command line has none of it.
struct TrayFacts {
    ListedReader reader;     // the reader in use
    std::size_t unsent = 0;  // reports waiting, those held in memory too
};

struct DiagnosticsSources {
    std::optional<TrayFacts> tray;
    // The tray's outbox; without it the settings folder's own is opened when
    // its file is there (none is created).
    std::shared_ptr<Outbox> outbox;
    std::string outbox_problem;  // why the tray's outbox could not be had
};

// The settings in effect, each with its source: "user" (config.json),
// "policy", "policy (locked)" or "default"; no secret.
nlohmann::ordered_json settings_with_sources();

// The readers the system lists now (PC/SC readers, serial ports), opened not.
std::vector<ListedReader> system_readers();

// The outbox's counts and its oldest report: when it was read, masked as the
// log names it, and how long ago that is.
nlohmann::ordered_json outbox_summary(Outbox& outbox);

// Writes the bundle to `file` (replaced as a whole, or left as it was).
// Throws std::runtime_error when it cannot be written.
void write_diagnostics(const std::filesystem::path& file, const DiagnosticsSources& sources);

// Where the menu entry puts it: the user's Desktop, else the home folder.
std::filesystem::path diagnostics_folder();
// A new file name there, with the local date and time.
std::filesystem::path new_diagnostics_file(const std::filesystem::path& folder);

// `orvane diagnostics [FILE]`: writes the bundle (to FILE, else as the menu
// entry does) and prints its path; 0, or 1 when it cannot be written.
int diagnostics_command(int argc, char** argv);

} // namespace orvane
