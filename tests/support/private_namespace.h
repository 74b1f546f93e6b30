#pragma once

// Namespaces of a test's own (Linux, root only): a thread with a mount and/or
// network namespace that no other part of the machine sees, for a CA the
// client trusts only there, or an address that is not loopback.

#include <functional>
#include <string>

namespace orvane::test {

// Why private namespaces cannot be had here ("" when they can).
std::string private_namespaces_unavailable();

// Runs `body` on a new thread after unshare(`flags`) (CLONE_NEWNS makes every
// mount private first); the threads it starts share the namespaces, which go
// with it. `body` returns "" when all went as expected; that text is returned.
std::string run_in_private_namespaces(int flags, const std::function<std::string()>& body);

// In the calling thread's private mount namespace: libcurl's CA bundle with
// `certificate_pem` added, so that this namespace alone trusts it.
void trust_here(const std::string& certificate_pem);

// In the calling thread's private network namespace: loopback up, and `address`
// (e.g. "10.77.9.1") given to it as well.
void add_local_address(const std::string& address);

} // namespace orvane::test
