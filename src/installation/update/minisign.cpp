/*
 * Parses minisign keys and signature texts and verifies data against them with libsodium. Both
 * verify functions take the same path: prepare parses the signature text and compares its key id
 * before the message is looked at, the caller then picks the signed message (the bytes themselves
 * or their BLAKE2b digest), and finish checks the two Ed25519 signatures over it. The trusted
 * comment is answered by finish alone, so a caller gets it only after both checks held. Failures
 * travel up as error texts.
 */
#include "installation/update/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "lib/base64.h"

namespace update::minisign {

namespace {

// Both layouts begin with a two-byte tag and an eight-byte key id, so the key (32 bytes) or the
// signature (64 bytes) starts at offset 10. The size checks against these totals, 42 and 74, are
// what keeps the fixed-offset copies below in bounds.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSigBytes = 2 + 8 + 64;
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init answers 1 when it has already run, so only a negative value is a failure. The static
// runs it once, also when two threads come first together, and keeps a failure for the life of the
// process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  auto bytes = ::base64::decode(text);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Splits into lines on "\n" (a "\r" before it dropped); a final line break is allowed, nothing
// after it.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A text ending in a line break leaves nothing after the last cut, so "a\nb\n" gives two lines;
  // "a\nb\n\n" gives three and fails the exact counts of the callers. The views point into `text`,
  // which must outlive them.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the little-endian id as a number.
  std::string out;
  // From the last byte to the first: the bytes 01 00 00 00 00 00 00 A0 print as A000000000000001.
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[static_cast<std::size_t>(i)]);
  return out;
}

// `sig` covers the message, which `prehashed` says is the digest or the data itself; `global_sig`
// covers `sig` followed by the trusted comment.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return std::unexpected(std::string("the signature is not a minisign signature file"));
  if (!lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("the signature has no untrusted comment line"));
  }
  Signature s;
  auto sig = base64(lines[1]);
  if (!sig || sig->size() != kSigBytes) return std::unexpected(std::string("the signature line is malformed"));
  // The case of the second letter alone decides which message the verify functions hand to finish.
  // Another tag must stop here, as the callers know just these two forms.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    s.prehashed = false;
  } else {
    return std::unexpected(std::string("the signature uses an unsupported algorithm"));
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.sig.data(), sig->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment"));
  // Kept exactly as it stands after the prefix: the global signature is computed over this text,
  // and trimming a single space would make finish refuse it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("the global signature is malformed"));
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

// Checks everything but the archive's own signature, which needs the message.
std::expected<Signature, std::string> prepare(std::string_view signature, const PublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  auto s = parse_signature(signature);
  if (!s) return s;
  // The id proves nothing by itself, it only gives a clearer error than a failed signature would;
  // the proof is left to finish.
  if (s->key_id != key.key_id) {
    return std::unexpected(fmt::format("the archive was signed with another key ({}, expected {})", hex_id(s->key_id),
                                       hex_id(key.key_id)));
  }
  return s;
}

std::expected<std::string, std::string> finish(const Signature& s, const unsigned char* message,
                                               std::size_t message_len, const PublicKey& key) {
  if (crypto_sign_verify_detached(s.sig.data(), message, message_len, key.key.data()) != 0) {
    return std::unexpected(std::string("the archive's signature does not match"));
  }
  // The 64 signature bytes and the comment are joined without a separator. A comment moved here
  // from another signature of the same key does not verify, because the bytes before it differ.
  std::vector<std::uint8_t> global(s.sig.begin(), s.sig.end());
  global.insert(global.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global_sig.data(), global.data(), global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return s.trusted_comment;
}

}  // namespace

std::expected<PublicKey, std::string> parse_key_line(std::string_view line) {
  auto bytes = base64(line);
  if (!bytes || bytes->size() != kKeyBytes) return std::unexpected(std::string("the public key line is malformed"));
  // A key carries the tag "Ed" for both forms of signature; "ED" is valid in a signature but
  // refused here.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(std::string("the public key is not an Ed25519 key"));
  PublicKey k;
  std::memcpy(k.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(k.key.data(), bytes->data() + 10, 32);
  return k;
}

std::expected<PublicKey, std::string> parse_config_key(std::string_view base64_file) {
  if (base64_file.empty()) return std::unexpected(std::string("no update signing key is configured"));
  auto file = base64(base64_file);
  if (!file) return std::unexpected(std::string("the update signing key is not Base64"));
  // The configured text is Base64 twice over: the outer layer gives the key file, whose second
  // line is decoded again by parse_key_line. The lines point into `file`, which has to stay alive
  // until then.
  const auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected(std::string("the update signing key is not a minisign public-key file"));
  }
  return parse_key_line(lines[1]);
}

std::expected<std::string, std::string> verify_bytes(std::string_view data, std::string_view signature,
                                                     const PublicKey& key) {
  auto s = prepare(signature, key);
  if (!s) return std::unexpected(s.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!s->prehashed) return finish(*s, bytes, data.size(), key);
  // BLAKE2b mixes the output length into the hash, so a shorter digest is not a prefix of the
  // longer one. This size must stay equal to the one verify_file uses.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return finish(*s, digest, sizeof digest, key);
}

std::expected<std::string, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                                    const PublicKey& key) {
  auto s = prepare(signature, key);
  if (!s) return std::unexpected(s.error());
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(file.c_str(), "rbe"), &std::fclose);
  if (!in) return std::unexpected(fmt::format("cannot read the archive: {}", std::strerror(errno)));
  if (!s->prehashed) {
    // The legacy form signs the bytes themselves: Ed25519 needs them whole.
    std::string data;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in.get())) > 0;) data.append(buf, n);
    // fread answers 0 both at the end and on an error; without this check a failed read would show
    // up as a signature that does not match.
    if (std::ferror(in.get())) return std::unexpected(std::string("cannot read the archive"));
    return finish(*s, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // A buffer of 1 MiB, on the heap to spare the thread's stack. How the file is cut does not
  // change the digest, so this agrees with the one-call hash in verify_bytes.
  std::vector<unsigned char> buf(1 << 20);
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0;) {
    crypto_generichash_update(&state, buf.data(), n);
  }
  if (std::ferror(in.get())) return std::unexpected(std::string("cannot read the archive"));
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&state, digest, sizeof digest);
  return finish(*s, digest, sizeof digest, key);
}

}  // namespace update::minisign
