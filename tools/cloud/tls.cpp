/*
 * Keeps a small certificate authority and a server certificate signed by it on disk, reusing them
 * while they hold up and making them anew otherwise. ensure_tls loads the CA pair and checks it,
 * then does the same for the server pair, whose check also depends on the CA having been kept. The
 * helpers report failure as null, nullopt or false, and ensure_tls and save turn that into error
 * texts. The CA has to be settled first, because its key signs the server certificate.
 */
#include "tls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>

#include "files.h"

namespace kelvane_cloud {

namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the smart pointers carry no extra function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

constexpr long kDay = 24L * 60 * 60;
constexpr long kCaDays = 3650;
constexpr long kServerDays = 397;
// Applies to both certificates and is checked when ensure_tls runs: a server certificate made for
// 397 days is reused for about 367 and then replaced.
constexpr long kRenewBeforeDays = 30;

Key new_key() { return Key(EVP_EC_gen("P-256")); }

// Encodes the key without a passphrase, so the file's mode is what protects it. The bytes belong
// to the BIO and are copied out before it is freed.
std::optional<std::string> pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::optional<std::string> out;
  if (bio && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out = std::string(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

std::optional<std::string> pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  std::optional<std::string> out;
  if (bio && PEM_write_bio_X509(bio, cert) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    out = std::string(data, static_cast<std::size_t>(n));
  }
  BIO_free(bio);
  return out;
}

// A missing file and an unreadable or malformed one both give null, which ensure_tls treats as a
// reason to make a new pair.
Key read_key(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return nullptr;
  Key key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return key;
}

Cert read_cert(const fs::path& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return nullptr;
  Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return cert;
}

// The context tells OpenSSL which certificates "hash" and "keyid" refer to, so the subject's
// public key must be set before this is called. X509_add_ext stores a copy, hence the free.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7f;  // a positive serial
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn) return false;
  // Writes straight into the certificate's own serial field, so nothing has to be set afterwards.
  bool ok = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

// Builds and signs a certificate. A null issuer makes a self-signed CA, signed with its own key;
// otherwise the result is a server certificate signed with issuer_key.
Cert make_cert(EVP_PKEY* key, const char* common_name, long days, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  // X.509 counts versions from 0, so 2 means v3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !random_serial(cert.get())) return nullptr;
  // A little slack backwards, so a client whose clock is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvane local cloud"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok;
  if (!issuer) {
    // pathlen:0 lets this CA sign server certificates but no further CAs. Its subject key
    // identifier is needed later, as "keyid:always" copies it into the server certificate.
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
         add_ext(cert.get(), signer, NID_subject_key_identifier, "hash") &&
         add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, so failure is zero or less.
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// True if the certificate is already valid and stays so for longer than the given seconds.
// OpenSSL's comparisons return 0 for an unreadable time, which fails both tests.
bool lasts_beyond(X509* cert, long seconds) {
  time_t limit = std::time(nullptr) + seconds;
  return X509_cmp_time(X509_get0_notAfter(cert), &limit) > 0 &&
         X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

bool pair_matches(X509* cert, EVP_PKEY* key) { return X509_check_private_key(cert, key) == 1; }

std::expected<void, std::string> save(const fs::path& path, const std::optional<std::string>& pem, mode_t mode) {
  if (!pem) return std::unexpected("cannot encode " + path.filename().string());
  return write_file_atomic(path, *pem, mode);
}

}  // namespace

std::expected<TlsFiles, std::string> ensure_tls(const fs::path& state_dir) {
  fs::path dir = state_dir / "tls";
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  fs::path ca_key_path = dir / "ca-key.pem";

  Key ca_key = read_key(ca_key_path);
  Cert ca = read_cert(files.ca_certificate);
  bool ca_ok = ca_key && ca && pair_matches(ca.get(), ca_key.get()) && lasts_beyond(ca.get(), kRenewBeforeDays * kDay);
  // A new CA means clients that trust the old ca.pem must be given the new one. ca_ok deliberately
  // stays false afterwards, which forces a new server certificate below.
  if (!ca_ok) {
    ca_key = new_key();
    if (!ca_key) return std::unexpected("cannot make the CA key");
    ca = make_cert(ca_key.get(), "Kelvane local cloud CA", kCaDays, nullptr, nullptr);
    if (!ca) return std::unexpected("cannot make the CA certificate");
    // If the run stops between these two saves, the new key no longer matches the old certificate,
    // so the next start notices and makes both again.
    if (auto r = save(ca_key_path, pem_of_key(ca_key.get()), 0600); !r) return std::unexpected(r.error());
    if (auto r = save(files.ca_certificate, pem_of_cert(ca.get()), 0644); !r) return std::unexpected(r.error());
  }

  Key key = read_key(files.server_key);
  Cert cert = read_cert(files.server_certificate);
  // The signature is checked against the CA key, so a server certificate from a different CA is
  // replaced even when it matches its own key and hasn't expired.
  bool server_ok = ca_ok && key && cert && pair_matches(cert.get(), key.get()) &&
                   X509_verify(cert.get(), ca_key.get()) == 1 && lasts_beyond(cert.get(), kRenewBeforeDays * kDay);
  if (!server_ok) {
    key = new_key();
    if (!key) return std::unexpected("cannot make the server key");
    cert = make_cert(key.get(), "127.0.0.1", kServerDays, ca.get(), ca_key.get());
    if (!cert) return std::unexpected("cannot make the server certificate");
    if (auto r = save(files.server_key, pem_of_key(key.get()), 0600); !r) return std::unexpected(r.error());
    if (auto r = save(files.server_certificate, pem_of_cert(cert.get()), 0644); !r) return std::unexpected(r.error());
  }
  // Keys found with looser modes (copied around by hand) are tightened rather than refused.
  for (const fs::path& p : {ca_key_path, files.server_key}) {
    if (::chmod(p.c_str(), 0600) != 0) return std::unexpected("cannot restrict " + p.string());
  }
  return files;
}

}  // namespace kelvane_cloud
