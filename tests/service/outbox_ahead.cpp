// Writes three reports ahead into the outbox of the settings folder (APPDATA
// as the test sets it), with the WAL or, given "rollback", the rollback
// journal. Prints "open" once the outbox is open and "ahead <n>" once each
// report is written ahead, for a test that traces its syncs.

#include "setup/delivery/outbox.h"
#include "setup/settings/settings.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    using namespace orvane;
    const bool rollback = argc > 1 && std::string(argv[1]) == "rollback";
    Outbox outbox(prepare_settings_folder(), rollback ? Journal::rollback_persist : Journal::wal);
    std::printf("open\n");
    std::fflush(stdout);
    for (int n = 1; n <= 3; ++n) {
        outbox.write_ahead(R"({"uid": "04:00:00:0)" + std::to_string(n) + R"("})");
        std::printf("ahead %d\n", n);
        std::fflush(stdout);
    }
    return outbox.journal_mode() == (rollback ? "persist" : "wal") ? 0 : 2;
}
