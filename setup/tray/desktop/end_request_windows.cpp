#include "setup/tray/desktop/end_request.h"

namespace orvane {

// A windowed program gets no console signal; the session's end reaches Qt itself.
struct EndRequest::Catch {};

EndRequest::EndRequest() = default;
EndRequest::~EndRequest() = default;

} // namespace orvane
