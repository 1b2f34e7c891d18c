// Automation consent of the simulated Mac: whether the user allowed a program to script a target
// application, and how the simulated user answers the consent prompt when a script needs it.
// Kept in <root>/automation-consent.json:
//   {"consent": {"com.google.Chrome": "granted"}, "promptAnswers": {"com.apple.Safari": "denied"}}
// A target absent from "consent" is undetermined; a target absent from "promptAnswers" leaves the
// prompt unanswered. Strict reader; locked read-modify-write like the browser state. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace macsim {

enum class Consent { Undetermined, Granted, Denied };

std::string_view consentName(Consent c);  // "undetermined", "granted", "denied"
std::optional<Consent> consentFromName(std::string_view name);

struct ConsentRecords {
  std::map<std::string, Consent> consent;
  std::map<std::string, Consent> promptAnswers;  // Granted or Denied only

  Consent consentFor(const std::string& bundleId) const;
  std::optional<Consent> promptAnswerFor(const std::string& bundleId) const;
  bool operator==(const ConsentRecords&) const = default;
};

std::expected<ConsentRecords, std::string> parseConsent(const std::string& text);
std::string serializeConsent(const ConsentRecords& records);

// Missing file: no consent recorded.
std::expected<ConsentRecords, std::string> loadConsent(const std::filesystem::path& root);
using ConsentChange = std::function<std::expected<bool, std::string>(ConsentRecords&)>;
std::expected<void, std::string> updateConsent(const std::filesystem::path& root, const ConsentChange& change);

}  // namespace macsim
