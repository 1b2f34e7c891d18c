// Code signatures in the simulated Mac. Signing a bundle writes its seal,
// <bundle>/Contents/_CodeSignature/CodeResources: the signing identity, the designated requirement
// and the SHA-256 of every file (and the target of every symbolic link) in the bundle outside that
// folder, nested bundles included:
//
//   {"identity": "Kelvane Development", "identifier": "in.kelvane.desktop",
//    "requirement": "identifier \"in.kelvane.desktop\" and certificate leaf[subject.CN] = \"...\"",
//    "files": {"Contents/Info.plist": "<sha-256 hex>", ...}, "links": {"Contents/x": "target"}}
//
// A bundle verifies while its tree still matches its seal byte for byte (a file changed, added or
// removed breaks it, as a changed signed bundle does on a Mac) and, when a requirement is given,
// while that is its designated requirement. The build seals Kelvane.app this way; `codesign` is the
// command-line face of these functions.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace standin {

std::filesystem::path sealFile(const std::filesystem::path& bundle);

// The requirement a bundle signed by `identity` gets unless the signer names one.
std::string defaultRequirement(const std::string& identifier, const std::string& identity);

// Seals `bundle` (replacing an earlier seal). Errors: "<bundle>: bundle format unrecognized,
// invalid, or unsuitable" when it has no Info.plist with an identifier; a file that cannot be read.
std::expected<void, std::string> signBundle(const std::filesystem::path& bundle, const std::string& identity,
                                            const std::optional<std::string>& requirement);

// The designated requirement of a sealed bundle. Error: "<bundle>: code object is not signed at all".
std::expected<std::string, std::string> designatedRequirement(const std::filesystem::path& bundle);

struct VerifyFailure {
  int status;                       // codesign's exit status: 1 invalid, 3 requirement not met
  std::vector<std::string> lines;   // what it prints on standard error
};

// Whether the bundle is sealed and unchanged and, when `requirement` is given, designates exactly it
// (white space at either end aside).
std::expected<void, VerifyFailure> verifyBundle(const std::filesystem::path& bundle,
                                                const std::optional<std::string>& requirement);

}  // namespace standin
