/*
 * Keeps two maps from bundle identifier to consent, one for recorded decisions and one for prompt
 * answers, and moves them between memory and a JSON file. Both maps go through one reader, which
 * is stricter for answers than for decisions. Lookups work on a loaded copy and do not touch the
 * file. Updates run load, callback and replacement under one lock.
 */
#include "platform/macsim/consent.h"

#include "platform/json.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/layout.h"

namespace macsim {
namespace {

// A missing key gives an empty map, so a file may hold either section alone or neither. One bad
// entry refuses the whole section, and with it the file.
std::expected<std::map<std::string, Consent>, std::string> readMap(const json::Value& doc, const char* key,
                                                                   bool allowUndetermined) {
  std::map<std::string, Consent> out;
  if (!doc.contains(key)) return out;
  const auto& obj = doc.at(key);
  if (!obj.is_object()) return std::unexpected(std::string("\"") + key + "\" is not an object");
  for (const auto& [id, value] : obj.items()) {
    if (!isSafeBundleId(id)) return std::unexpected("not a bundle identifier: " + id);
    // A value that is not a string becomes none here, so numbers and unknown names share the error
    // below.
    auto c = value.is_string() ? consentFromName(value.get<std::string>()) : std::nullopt;
    if (!c || (!allowUndetermined && *c == Consent::Undetermined))
      return std::unexpected(std::string("\"") + key + "\"." + id + ": not a consent state");
    out.emplace(id, *c);
  }
  return out;
}

}  // namespace

// These names are what the file stores, so they must match consentFromName, or a written file
// could not be read back. Undetermined leaves the switch for the final return, which also serves a
// value outside the enum.
std::string_view consentName(Consent c) {
  switch (c) {
    case Consent::Granted:
      return "granted";
    case Consent::Denied:
      return "denied";
    case Consent::Undetermined:
      break;
  }
  return "undetermined";
}

std::optional<Consent> consentFromName(std::string_view name) {
  if (name == "granted") return Consent::Granted;
  if (name == "denied") return Consent::Denied;
  if (name == "undetermined") return Consent::Undetermined;
  return std::nullopt;
}

// A target without an entry and one recorded as "undetermined" give the same result; callers
// cannot tell them apart here.
Consent ConsentRecords::consentFor(const std::string& bundleId) const {
  auto it = consent.find(bundleId);
  return it == consent.end() ? Consent::Undetermined : it->second;
}

// None means that the prompt stays unanswered, which is not the same as a denial, so the two must
// be kept apart by the caller.
std::optional<Consent> ConsentRecords::promptAnswerFor(const std::string& bundleId) const {
  auto it = promptAnswers.find(bundleId);
  if (it == promptAnswers.end()) return std::nullopt;
  return it->second;
}

std::expected<ConsentRecords, std::string> parseConsent(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("consent file is not an object");
  for (const auto& [key, value] : doc->items())
    if (key != "consent" && key != "promptAnswers") return std::unexpected("unknown key \"" + key + "\"");
  ConsentRecords records;
  auto consent = readMap(*doc, "consent", true);
  if (!consent) return std::unexpected(consent.error());
  // An answer has to decide something, so "undetermined" is refused here, though "consent" accepts
  // it. Leaving the target out is how a file says that no answer comes.
  auto answers = readMap(*doc, "promptAnswers", false);
  if (!answers) return std::unexpected(answers.error());
  records.consent = std::move(*consent);
  records.promptAnswers = std::move(*answers);
  return records;
}

std::string serializeConsent(const ConsentRecords& records) {
  json::Value doc = json::Value::object();
  // Both objects are made up front so that an empty map is still written as {} under its key.
  doc["consent"] = json::Value::object();
  doc["promptAnswers"] = json::Value::object();
  for (const auto& [id, c] : records.consent) doc["consent"][id] = std::string(consentName(c));
  for (const auto& [id, c] : records.promptAnswers) doc["promptAnswers"][id] = std::string(consentName(c));
  return json::dump_pretty(doc) + "\n";
}

std::expected<ConsentRecords, std::string> loadConsent(const std::filesystem::path& root) {
  const auto path = consentFile(root);
  auto bytes = readFileIfExists(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return ConsentRecords{};
  auto records = parseConsent(**bytes);
  if (!records) return std::unexpected(path.string() + ": " + records.error());
  return records;
}

std::expected<void, std::string> updateConsent(const std::filesystem::path& root, const ConsentChange& change) {
  // Held until the function returns, after the new file is in place. The callback must not call
  // updateConsent for the same root, as the second lock would wait for the first.
  auto lock = FileLock::acquire(root / ".automation-consent.lock");
  if (!lock) return std::unexpected(lock.error());
  auto records = loadConsent(root);
  if (!records) return std::unexpected(records.error());
  // The callback must leave no Undetermined in promptAnswers: it would be written out, and the
  // next load would refuse the file. Returning false drops the edits, since they were made to a
  // local copy.
  auto write = change(*records);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  return writeFileAtomic(consentFile(root), serializeConsent(*records));
}

}  // namespace macsim
