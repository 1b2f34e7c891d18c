#include "passwords.h"

#include <sodium.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

namespace kelvane_cloud {

namespace {

// Whether the library can hash; errno says why not. `fault`, when set, is a failure to report.
bool library_ready(int fault) {
  if (fault == 0 && sodium_init() >= 0) return true;
  errno = fault != 0 ? fault : EIO;
  return false;
}

}  // namespace

std::optional<std::string> make_password_hash(std::string_view password, bool fast, int fault) {
  if (!library_ready(fault)) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  unsigned long long ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  std::size_t mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  errno = 0;
  if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0) {
    if (errno == 0) errno = EIO;
    return std::nullopt;
  }
  return std::string(out);
}

namespace {

// The parts of a stored hash ("$argon2id$v=19$m=65536,t=2,p=1$<salt>$<hash>", base64 without
// padding), which the service's own hashes always have.
struct Stored {
  int alg = 0;
  unsigned long long ops = 0;
  std::size_t mem = 0;
  unsigned char salt[crypto_pwhash_SALTBYTES];
  std::string hash;
};

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool take_number(std::string_view& text, unsigned long long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The length of the hash in every stored text the service writes (crypto_pwhash_str's). A shorter
// one is a damaged text (cut short, it may still decode), never a hash to compare with.
constexpr std::size_t kHashBytes = 32;

std::optional<Stored> read_stored(std::string_view text) {
  Stored s;
  if (take(text, "$argon2id$")) s.alg = crypto_pwhash_ALG_ARGON2ID13;
  else if (take(text, "$argon2i$")) s.alg = crypto_pwhash_ALG_ARGON2I13;
  else return std::nullopt;
  unsigned long long version = 0, m = 0, t = 0, p = 0;
  if (!take(text, "v=") || !take_number(text, version) || version != 19 || !take(text, "$m=") ||
      !take_number(text, m) || !take(text, ",t=") || !take_number(text, t) || !take(text, ",p=") ||
      !take_number(text, p) || p != 1 || !take(text, "$")) {
    return std::nullopt;
  }
  if (m > SIZE_MAX / 1024) return std::nullopt;
  s.ops = t;
  s.mem = static_cast<std::size_t>(m) * 1024;
  std::size_t cut = text.find('$');
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view salt = text.substr(0, cut), hash = text.substr(cut + 1);
  std::size_t salt_len = 0, hash_len = 0;
  unsigned char hash_bytes[128];
  if (sodium_base642bin(s.salt, sizeof s.salt, salt.data(), salt.size(), nullptr, &salt_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      salt_len != sizeof s.salt ||
      sodium_base642bin(hash_bytes, sizeof hash_bytes, hash.data(), hash.size(), nullptr, &hash_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
      hash_len != kHashBytes) {
    return std::nullopt;
  }
  s.hash.assign(reinterpret_cast<const char*>(hash_bytes), hash_len);
  return s;
}

}  // namespace

// The library's own check answers -1 (and EINVAL) alike for another password and for a check
// whose memory could not be had, so the check is made here: the stored hash's parameters read,
// the password hashed with them (a call that fails only when the hash itself fails), and the two
// compared in constant time. A stored text that is no hash of the kind the service writes is a
// failure too: no answer about the password.
PasswordCheck check_password_hash(const std::string& stored, std::string_view password, int fault) {
  if (!library_ready(fault)) return PasswordCheck::failed;
  auto s = read_stored(stored);
  if (!s) {
    errno = EINVAL;
    return PasswordCheck::failed;
  }
  std::string out(s->hash.size(), '\0');
  errno = 0;
  if (crypto_pwhash(reinterpret_cast<unsigned char*>(out.data()), out.size(), password.data(), password.size(),
                    s->salt, s->ops, s->mem, s->alg) != 0) {
    if (errno == 0) errno = ENOMEM;
    return PasswordCheck::failed;
  }
  bool same = sodium_memcmp(out.data(), s->hash.data(), out.size()) == 0;
  sodium_memzero(out.data(), out.size());
  return same ? PasswordCheck::matches : PasswordCheck::differs;
}

}  // namespace kelvane_cloud
