// No certificate store beyond the CA bundle libcurl already verifies against.
#include "setup/http/tls_store_check.h"

namespace orvane {

namespace {

class NoStoreCheck final : public TlsStoreCheck {
public:
    std::string refusal() const override { return {}; }
};

} // namespace

std::unique_ptr<TlsStoreCheck> tls_store_check(CURL*) { return std::make_unique<NoStoreCheck>(); }

} // namespace orvane
