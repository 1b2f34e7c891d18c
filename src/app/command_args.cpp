/*
 * Turns one payload key into a C++ value or a rejection text. The typed `decode` methods share one
 * path: `lookup` finds the value, a type test guards the read, and a wrong type is described by
 * `mismatch` and wrapped by `invalid`. `string_element` returns the bare mismatch, because
 * `List::decode` adds the element's index and does the wrapping.
 */
#include "app/command_args.h"

#include <fmt/format.h>

namespace command_args {

namespace ipc_error = shell::ipc_error;

std::string invalid(const Invocation& inv, std::string_view key, std::string_view reason) {
  return ipc_error::invalid_args(inv.command(), key, reason);
}

std::string mismatch(std::string_view expected, const Json& found) {
  return fmt::format("expected {}, found {}", expected, json::field::kind_name(found));
}

Decoded<const Json*> lookup(const Invocation& inv, std::string_view key, bool required) {
  const Json* args = std::get_if<Json>(&inv.payload());
  if (args == nullptr) return std::unexpected(invalid(inv, key, ipc_error::byte_payload(inv.command(), key)));
  if (args->is_object()) {
    // The pointer leads into the invocation's own payload, so it must not be kept longer than
    // `inv`.
    if (auto it = args->find(key); it != args->end()) return &*it;
  }
  if (required) return std::unexpected(invalid(inv, key, ipc_error::missing_key(inv.command(), key)));
  return nullptr;
}

Decoded<std::string> String::decode(const Invocation& inv) const {
  auto value = lookup(inv, key, true);
  if (!value) return std::unexpected(value.error());
  // The test has to come before `get`, which throws on a value of another type.
  if (!(*value)->is_string()) return std::unexpected(invalid(inv, key, mismatch("a string", **value)));
  return (*value)->get<std::string>();
}

Decoded<bool> Bool::decode(const Invocation& inv) const {
  auto value = lookup(inv, key, true);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(invalid(inv, key, mismatch("a boolean", **value)));
  return (*value)->get<bool>();
}

Decoded<std::optional<std::string>> OptionalString::decode(const Invocation& inv) const {
  auto value = lookup(inv, key, false);
  if (!value) return std::unexpected(value.error());
  // A missing key (null pointer) and a JSON null both give an empty optional. The pointer is
  // tested first because the second test dereferences it. A wrong type is still an error.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>{};
  if (!(*value)->is_string()) return std::unexpected(invalid(inv, key, mismatch("a string or null", **value)));
  return (*value)->get<std::string>();
}

Decoded<std::optional<bool>> OptionalBool::decode(const Invocation& inv) const {
  auto value = lookup(inv, key, false);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<bool>{};
  if (!(*value)->is_boolean()) return std::unexpected(invalid(inv, key, mismatch("a boolean or null", **value)));
  return (*value)->get<bool>();
}

Decoded<Json> Any::decode(const Invocation& inv) const {
  auto value = lookup(inv, key, true);
  if (!value) return std::unexpected(value.error());
  return **value;
}

Decoded<std::string> string_element(const Json& v) {
  if (!v.is_string()) return std::unexpected(mismatch("a string", v));
  return v.get<std::string>();
}

}  // namespace command_args
