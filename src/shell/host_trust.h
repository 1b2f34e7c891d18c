// Lets the web view reach one page host whose certificate is signed by an extra root of the
// deployment (the local cloud service's own authority), without trusting that root for anything
// else and without turning verification off: the host's certificate is fetched with a TLS handshake
// of our own that trusts only that root and checks the host's name, and only a certificate that
// passes is allowed, for that host alone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace shell {

struct HostTrust {
  std::string host;  // a page host setting: "host" or "host:port" (443 when none)
  std::filesystem::path root_pem;
};

// Starts the check on the main loop; tries again a few times while the host cannot be reached.
// `done` (may be empty) is called once on the main thread with whether the certificate was allowed.
void trust_host_certificate(WebKitWebContext* context, HostTrust trust, std::function<void(bool)> done = {});

}  // namespace shell
