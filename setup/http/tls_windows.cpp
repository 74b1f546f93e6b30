// Before any Windows header (curl.h includes some): the chain parameters with
// their time-out fields.
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#include "nfc_reader/common/windows_api.h"
#include <wincrypt.h>
#include <wininet.h>  // SECURITY_FLAG_IGNORE_REVOCATION
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>

#include "nfc_reader/common/wide_text_windows.h"
#include "setup/http/proxy.h"
#include "setup/http/tls_windows.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace orvane {

namespace {

struct CertDeleter {
    void operator()(const CERT_CONTEXT* cert) const { CertFreeCertificateContext(cert); }
};
struct ChainDeleter {
    void operator()(const CERT_CHAIN_CONTEXT* chain) const { CertFreeCertificateChain(chain); }
};
using Cert = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter>;

// Revocation that could not be checked (offline, or a private CA without a
// revocation list) does not refuse a chain; a revoked certificate does.
constexpr DWORD kRevocationUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
// Bounds the revocation downloads of one check, which no curl time-out covers.
constexpr DWORD kRevocationFetchMs = 5'000;

std::string hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
    return text;
}

// The host of the transfer's URL (as curl normalised it), or "" when there is none.
std::string host_name(CURL* handle) {
    char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    return effective ? url_host(effective) : std::string();
}

// The certificate the server proved it holds the key of, with the others it
// sent in its store. Taken from the TLS session itself: a list of the sent
// certificates (CURLINFO_CERTINFO) cannot tell which one that is.
Cert server_certificate(CURL* handle) {
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
        session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals)
        return nullptr;
    PCCERT_CONTEXT cert = nullptr;
    if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &cert) != SEC_E_OK)
        return nullptr;
    return Cert(cert);
}

std::string chain_problem(DWORD status) {
    if (status & CERT_TRUST_IS_REVOKED) return "it has been revoked";
    if (status & CERT_TRUST_IS_NOT_TIME_VALID) return "it has expired or is not yet valid";
    if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "its chain has a bad signature";
    if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "it is not meant for a TLS server";
    if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
        return "its chain does not end at a root certificate trusted on this computer";
    return "its chain is not trusted";
}

std::string policy_problem(DWORD error, const std::string& host) {
    if (error == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return "it is not for host " + host;
    return "the TLS policy refuses it";
}

CERT_CHAIN_PARA chain_parameters(LPSTR* usage) {
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
    para.dwUrlRetrievalTimeout = kRevocationFetchMs;
    return para;
}

// Why the chain of `cert` is refused for `host`, or "" when it is accepted.
// Both the chain's own status and the SSL policy count: wine's policy check
// lets a chain through that ends short of a trusted root.
std::string refusal_of(const CERT_CONTEXT* cert, const std::string& host) {
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usage[] = {server_auth};
    CERT_CHAIN_PARA para = chain_parameters(usage);
    PCCERT_CHAIN_CONTEXT raw = nullptr;
    if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &raw))
        return "its chain cannot be built (" + hex(GetLastError()) + ")";
    const Chain chain(raw);
    const DWORD status = chain->TrustStatus.dwErrorStatus & ~kRevocationUnknown;
    if (status != CERT_TRUST_NO_ERROR) return chain_problem(status) + " (chain status " + hex(status) + ")";

    std::wstring server_name = wide(host);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = server_name.data();
    // Revocation is judged above, with the chain: a revoked certificate is
    // refused there, one that could not be checked passes.
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_REVOCATION;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS result{};
    result.cbSize = sizeof result;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result))
        return "the TLS policy cannot be checked (" + hex(GetLastError()) + ")";
    if (result.dwError != 0) return policy_problem(result.dwError, host) + " (" + hex(result.dwError) + ")";
    return {};
}

bool is_tls(CURL* handle) {
    const char* scheme = nullptr;
    curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme);
    return scheme && _stricmp(scheme, "https") == 0;
}

} // namespace

WindowsStoreCheck::WindowsStoreCheck(CURL* handle) : handle_(handle) {
    // A libcurl that refuses any of these would send without the check: fail closed.
    const bool armed =
        curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS,
                         static_cast<long>(CURLSSLOPT_NATIVE_CA | CURLSSLOPT_REVOKE_BEST_EFFORT)) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &WindowsStoreCheck::on_connected) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, this) == CURLE_OK;
    if (!armed) refusal_ = "libcurl refused the certificate check against the Windows store; nothing sent";
}

// Runs once the connection (with its TLS handshake) is up, before the request is sent.
int WindowsStoreCheck::on_connected(void* self, char*, char*, int, int) {
    auto& check = *static_cast<WindowsStoreCheck*>(self);
    try {
        if (!is_tls(check.handle_)) return CURL_PREREQFUNC_OK;
        const std::string host = host_name(check.handle_);
        // An empty server name makes the policy check skip the name match.
        if (host.empty()) {
            check.refusal_ = "TLS certificate refused: the server's host name is not known";
            return CURL_PREREQFUNC_ABORT;
        }
        const Cert cert = server_certificate(check.handle_);
        const std::string problem = cert ? refusal_of(cert.get(), host) : "the server sent none";
        if (problem.empty()) return CURL_PREREQFUNC_OK;
        check.refusal_ = "TLS certificate of " + host + " refused: " + problem;
    } catch (...) {
        check.refusal_ = "TLS certificate could not be checked";
    }
    return CURL_PREREQFUNC_ABORT;
}

std::unique_ptr<TlsStoreCheck> tls_store_check(CURL* handle) { return std::make_unique<WindowsStoreCheck>(handle); }

} // namespace orvane
