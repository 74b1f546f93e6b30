// Preloaded into a program under test: announces on stderr that the process
// ran its static destructors (a plain exit does, a quick one does not).
#include <unistd.h>

namespace {

struct ExitProbe {
    ~ExitProbe() {
        constexpr char kText[] = "exit probe: static destruction ran\n";
        [[maybe_unused]] const auto written = ::write(2, kText, sizeof kText - 1);
    }
} probe;

} // namespace
