#pragma once

#include <memory>
#include <string>

typedef void CURL;

// The server's certificate checked against the system's certificate store
// before a request leaves. Windows has a store of its own to check against
// (tls_windows.cpp); elsewhere libcurl's verification against its CA bundle
// is the whole check and this one does nothing (tls_store_check_posix.cpp).
namespace orvane {

class TlsStoreCheck {
public:
    virtual ~TlsStoreCheck() = default;
    // Why the server was refused, or why the check could not be set up; "" when neither.
    virtual std::string refusal() const = 0;
};

// The check set up on `handle` for its next transfer; it must outlive that transfer.
std::unique_ptr<TlsStoreCheck> tls_store_check(CURL* handle);

} // namespace orvane
