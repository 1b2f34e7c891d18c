// The service's own certificate authority and server certificate, made at the first start in
// `<state>/tls/` and reused afterwards: ca.pem (what clients add as an extra trusted root),
// ca-key.pem, server.pem and server-key.pem. Keys are written 0600 through a temporary file, the
// folder is 0700. A server certificate that no longer verifies against the CA, no longer matches
// its key or ends within 30 days is made anew; a CA that cannot be read or is about to end takes
// the server certificate with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kelvane_cloud {

struct TlsFiles {
  std::filesystem::path ca_certificate;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

std::expected<TlsFiles, std::string> ensure_tls(const std::filesystem::path& state_dir);

}  // namespace kelvane_cloud
