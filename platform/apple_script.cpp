/*
 * Builds script results as tagged values and reads them back. Each factory sets the kind and fills
 * only the field that kind uses; the rest keep their defaults, so the defaulted equality compares
 * just kind and content. The readers switch on the kind before they touch a field.
 */
#include "platform/apple_script.h"

namespace platform {

AppleEventDescriptor AppleEventDescriptor::boolean(bool b) {
  AppleEventDescriptor d(Kind::boolean);
  d.bool_ = b;
  return d;
}

AppleEventDescriptor AppleEventDescriptor::integer(std::int64_t i) {
  AppleEventDescriptor d(Kind::integer);
  d.int_ = i;
  return d;
}

AppleEventDescriptor AppleEventDescriptor::text(std::string s) {
  AppleEventDescriptor d(Kind::text);
  d.text_ = std::move(s);
  return d;
}

AppleEventDescriptor AppleEventDescriptor::list(std::vector<AppleEventDescriptor> items) {
  AppleEventDescriptor d(Kind::list);
  d.items_ = std::move(items);
  return d;
}

std::optional<AppleEventDescriptor> AppleEventDescriptor::item(std::size_t oneBased) const {
  // Zero must be ruled out before the subtraction, which would wrap around. With three items, 3
  // reads items_[2] and 4 gives none.
  if (oneBased == 0 || oneBased > items_.size()) return std::nullopt;
  return items_[oneBased - 1];
}

std::optional<std::string> AppleEventDescriptor::stringValue() const {
  switch (kind_) {
    case Kind::text: return text_;
    case Kind::integer: return std::to_string(int_);
    default: return std::nullopt;
  }
}

bool AppleEventDescriptor::booleanValue() const {
  switch (kind_) {
    case Kind::boolean: return bool_;
    case Kind::integer: return int_ != 0;
    default: return false;
  }
}

std::string AppleScriptError::describe() const {
  std::string out = "{NSAppleScriptErrorMessage = \"";
  for (char c : message) {
    // Escaped so that a quote inside the message cannot look like the closing one.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\"; NSAppleScriptErrorNumber = " + std::to_string(number) + ";}";
  return out;
}

}  // namespace platform
