// Detection order: the first backend that opens wins. A backend left out of
// the build is simply absent here.
#include "nfc_reader/reader_manager.h"

namespace orvane {

std::vector<BackendEntry> default_backends() {
    std::vector<BackendEntry> list;
    return list;
}

} // namespace orvane
