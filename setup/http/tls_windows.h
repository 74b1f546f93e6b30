#pragma once

#include "setup/http/tls_store_check.h"

#include <curl/curl.h>

#include <string>

// Windows only: the server's certificate checked against the Windows
// certificate store (where a till's IT puts a private CA) before a request
// leaves. Wine's Schannel ignores curl's verification flags, so this check is
// what holds there; on Windows it repeats what Schannel did. Revocation is
// checked best-effort: an offline till keeps trusting its private CA's chain.
namespace orvane {

class WindowsStoreCheck final : public TlsStoreCheck {
public:
    // Sets it up on `handle` for its next transfer; must outlive that transfer.
    // refusal() is set at once when libcurl will not take the check.
    explicit WindowsStoreCheck(CURL* handle);
    WindowsStoreCheck(const WindowsStoreCheck&) = delete;
    WindowsStoreCheck& operator=(const WindowsStoreCheck&) = delete;

    std::string refusal() const override { return refusal_; }

private:
    static int on_connected(void* self, char*, char*, int, int);

    CURL* handle_;
    std::string refusal_;
};

} // namespace orvane
