/*
 * Seals a bundle by recording what its tree holds, and checks it later by recording the tree again
 * and comparing. signBundle and verifyBundle both get the current state from readTree, so the same
 * walking and skipping rules apply on both sides. The record travels as JSON: signBundle writes
 * it, and readSeal turns it back into a Tree for verifyBundle and designatedRequirement. Failures
 * come back as text in std::expected, with an exit status added for verification.
 */
#include "standin/code_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "platform/json.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/info_plist.h"

namespace standin {

namespace {

namespace fs = std::filesystem;

// What a bundle holds, as the seal records it.
struct Tree {
  std::map<std::string, std::string> files;  // relative path -> SHA-256 hex
  std::map<std::string, std::string> links;  // relative path -> link target
};

std::expected<std::string, std::string> sha256File(const fs::path& file) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, so a link's
  // target is never hashed as if it were the file itself.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected("cannot read " + file.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buffer(1 << 16, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot read " + file.string() + ": " + why);
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so byte 0xA7 becomes "a7"; the 32 bytes of a SHA-256 digest give 64
    // characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// Keys are paths relative to the bundle with forward slashes. Directories get no entry of their
// own, only what lies in them, and one unreadable file fails the whole walk.
std::expected<Tree, std::string> readTree(const fs::path& bundle) {
  Tree tree;
  const fs::path seal = fs::path("Contents") / "_CodeSignature";
  std::error_code ec;
  fs::recursive_directory_iterator it(bundle, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path rel = it->path().lexically_relative(bundle);
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // The seal can't contain its own hash, so its folder is left out. The comparison is with the
    // path from this bundle's root, so the seal of a nested bundle is hashed like other files.
    // Skipping the entry alone would still descend into it, hence the call that stops recursion.
    if (rel == seal) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_symlink(status)) {
      tree.links[rel.generic_string()] = fs::read_symlink(it->path(), ec).string();
    } else if (fs::is_regular_file(status)) {
      auto hash = sha256File(it->path());
      if (!hash) return std::unexpected(hash.error());
      tree.files[rel.generic_string()] = *hash;
    } else if (!fs::is_directory(status)) {
      // Sockets, pipes and devices have no fixed content to hash, so one of them fails the walk.
      return std::unexpected(it->path().string() + ": unsealable file type");
    }
  }
  if (ec) return std::unexpected("cannot read " + bundle.string() + ": " + ec.message());
  return tree;
}

struct Seal {
  std::string requirement;
  Tree tree;
};

// An absent, unparsable or incomplete seal gives nullopt, which callers report as not signed. The
// identity and identifier are not read back.
std::optional<Seal> readSeal(const fs::path& bundle) {
  auto bytes = macsim::readFileIfExists(sealFile(bundle), 64u << 20);
  if (!bytes || !*bytes) return std::nullopt;
  auto doc = json::parse_strict(**bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto requirement = json::field::get_string(*doc, "requirement");
  auto files = json::field::get_object(*doc, "files");
  auto links = json::field::get_object(*doc, "links");
  if (!requirement || !files || !links) return std::nullopt;
  Seal seal{*requirement, {}};
  for (const auto& [path, hash] : (*files)->items()) {
    if (!hash.is_string()) return std::nullopt;
    seal.tree.files[path] = hash.get<std::string>();
  }
  for (const auto& [path, target] : (*links)->items()) {
    if (!target.is_string()) return std::nullopt;
    seal.tree.links[path] = target.get<std::string>();
  }
  return seal;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // Without this test a blank string would make substr throw. Otherwise " a b\n" has first 1 and
  // last 3, giving the 3 characters "a b".
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string notSigned(const fs::path& bundle) { return bundle.string() + ": code object is not signed at all"; }

}  // namespace

fs::path sealFile(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "CodeResources"; }

std::string defaultRequirement(const std::string& identifier, const std::string& identity) {
  return "identifier \"" + identifier + "\" and certificate leaf[subject.CN] = \"" + identity + "\"";
}

// The tree is read in full before anything is written, so a failed read leaves an earlier seal in
// place. Nested bundles must be signed first, because their seals are part of the outer one's
// hashes.
std::expected<void, std::string> signBundle(const fs::path& bundle, const std::string& identity,
                                            const std::optional<std::string>& requirement) {
  auto info = macsim::readBundleInfo(bundle);
  if (!info || !info->identifier)
    return std::unexpected(bundle.string() + ": bundle format unrecognized, invalid, or unsuitable");
  auto tree = readTree(bundle);
  if (!tree) return std::unexpected(tree.error());
  json::Ordered seal = json::Ordered::object();
  seal["identity"] = identity;
  seal["identifier"] = *info->identifier;
  seal["requirement"] = requirement.value_or(defaultRequirement(*info->identifier, identity));
  // Set even when nothing follows, since readSeal rejects a seal that lacks either object.
  seal["files"] = json::Ordered::object();
  for (const auto& [path, hash] : tree->files) seal["files"][path] = hash;
  seal["links"] = json::Ordered::object();
  for (const auto& [path, target] : tree->links) seal["links"][path] = target;
  return macsim::writeFileAtomic(sealFile(bundle), json::dump_pretty(seal) + "\n");
}

std::expected<std::string, std::string> designatedRequirement(const fs::path& bundle) {
  auto seal = readSeal(bundle);
  if (!seal) return std::unexpected(notSigned(bundle));
  return seal->requirement;
}

std::expected<void, VerifyFailure> verifyBundle(const fs::path& bundle, const std::optional<std::string>& requirement) {
  auto seal = readSeal(bundle);
  if (!seal) return std::unexpected(VerifyFailure{1, {notSigned(bundle)}});
  auto tree = readTree(bundle);
  if (!tree) return std::unexpected(VerifyFailure{1, {tree.error()}});
  std::vector<std::string> changes;
  // This pass finds missing and modified files, the next one added files. A renamed file therefore
  // shows up twice, once as missing and once as added.
  for (const auto& [path, hash] : seal->tree.files) {
    auto now = tree->files.find(path);
    if (now == tree->files.end())
      changes.push_back("file missing: " + (bundle / path).string());
    else if (now->second != hash)
      changes.push_back("file modified: " + (bundle / path).string());
  }
  for (const auto& [path, _] : tree->files)
    if (!seal->tree.files.contains(path)) changes.push_back("file added: " + (bundle / path).string());
  if (tree->links != seal->tree.links) changes.push_back("symbolic links changed in " + bundle.string());
  if (!changes.empty()) {
    changes.insert(changes.begin(), bundle.string() + ": a sealed resource is missing or invalid");
    return std::unexpected(VerifyFailure{1, changes});
  }
  // Reached only with an unchanged tree, so status 1 takes precedence over 3.
  if (requirement && trimmed(*requirement) != trimmed(seal->requirement))
    return std::unexpected(VerifyFailure{3, {"test-requirement: code failed to satisfy specified code requirement(s)"}});
  return {};
}

}  // namespace standin
