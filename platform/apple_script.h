// AppleScript (the role of the platform's script object and Apple event descriptors): compiles
// and runs a script's source text synchronously and hands back its result, or the error the
// scripting system reported.
//
// AppleEventDescriptor is a plain value. AppleScript implementations: the caller's thread, and
// the call blocks until the script has finished.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A script result: missing value, a boolean, an integer, text, or a list of descriptors.
class AppleEventDescriptor {
 public:
  enum class Kind { missingValue, boolean, integer, text, list };

  static AppleEventDescriptor missingValue() { return AppleEventDescriptor(Kind::missingValue); }
  static AppleEventDescriptor boolean(bool b);
  static AppleEventDescriptor integer(std::int64_t i);
  static AppleEventDescriptor text(std::string s);
  static AppleEventDescriptor list(std::vector<AppleEventDescriptor> items);

  Kind kind() const { return kind_; }
  bool isList() const { return kind_ == Kind::list; }
  // Items of a list (0 for anything else); `item` counts from 1, as the scripting system does,
  // and answers none outside 1...numberOfItems.
  std::size_t numberOfItems() const { return items_.size(); }
  std::optional<AppleEventDescriptor> item(std::size_t oneBased) const;
  // Text as it stands; an integer in decimal; none for missing value, a boolean or a list.
  std::optional<std::string> stringValue() const;
  // A boolean's value; an integer is true when not 0; everything else false.
  bool booleanValue() const;

  friend bool operator==(const AppleEventDescriptor&, const AppleEventDescriptor&) = default;

 private:
  explicit AppleEventDescriptor(Kind k) : kind_(k) {}
  Kind kind_;
  bool bool_ = false;
  std::int64_t int_ = 0;
  std::string text_;
  std::vector<AppleEventDescriptor> items_;
};

// The error information of a failed script: the scripting system's error number and message
// (for instance -1743 "Not authorized to send Apple events to ...", -600 "Application isn't
// running.", -1728 "Can't get ...", -2741 a syntax error).
struct AppleScriptError {
  int number = 0;
  std::string message;
  // The information as one line for the log: {NSAppleScriptErrorMessage = "..."; NSAppleScriptErrorNumber = -1743;}
  std::string describe() const;
};

class AppleScript {
 public:
  virtual ~AppleScript() = default;
  virtual std::expected<AppleEventDescriptor, AppleScriptError> execute(std::string_view source) = 0;
};

}  // namespace platform
