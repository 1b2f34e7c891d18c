// How the command table reads a command's arguments: each parameter is filled, in its declared
// order, from one of three sources — the application handle of the calling window, a managed
// state of the shell, or a key of the payload object — and the first parameter that cannot be
// filled decides the rejection. Payload keys are looked up exactly as written (lowerCamelCase);
// other keys of the payload are ignored. Records are decoded by their owner's decoder.
//
// Every payload failure is the shell's invalid-arguments text naming the key and the command,
// followed by the reason (a missing key, a byte payload, or the decoder's description of what was
// expected and what was found); a missing managed state is the shell's unmanaged-state text.
//
// Pure functions of the invocation; any thread (asynchronous commands decode inside their task).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/bridge.h"

namespace command_args {

using shell::Invocation;
using shell::Json;
template <class T>
using Decoded = std::expected<T, std::string>;

// Where a parameter comes from, for the table's description of itself.
enum class Source { app, managed, payload };

struct ParamInfo {
  Source source;
  std::string name;  // the payload key, or the parameter's name for the other sources
  std::string type;  // "string", "boolean", "optional string", "list of HardLock", "any", ...
  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

// ---- payload lookup ----

// The value under `key`: an error for a byte payload; for a missing key (or a payload that is not
// an object) an error when `required`, else nullptr. JSON null is returned as a value.
Decoded<const Json*> lookup(const Invocation& inv, std::string_view key, bool required);
// The invalid-arguments rejection for `key` with `reason`.
std::string invalid(const Invocation& inv, std::string_view key, std::string_view reason);
// "expected a string, found unsigned integer"
std::string mismatch(std::string_view expected, const Json& found);

// ---- parameter kinds ----

// The application handle of the calling window; a payload key "app" is never read.
struct App {
  using type = shell::AppHandle;
  ParamInfo info() const { return {Source::app, "app", "application handle"}; }
  Decoded<type> decode(const Invocation& inv) const { return inv.app(); }
};

// A managed state of the shell, by type; never read from the payload.
template <class T>
struct Managed {
  using type = std::shared_ptr<T>;
  const char* name;
  const char* type_name;
  ParamInfo info() const { return {Source::managed, name, type_name}; }
  Decoded<type> decode(const Invocation& inv) const {
    auto state = inv.app().try_state<T>();
    if (!state) return std::unexpected(shell::ipc_error::unmanaged_state(inv.command(), name));
    return state;
  }
};

struct String {
  using type = std::string;
  const char* key;
  ParamInfo info() const { return {Source::payload, key, "string"}; }
  Decoded<type> decode(const Invocation& inv) const;
};

struct Bool {
  using type = bool;
  const char* key;
  ParamInfo info() const { return {Source::payload, key, "boolean"}; }
  Decoded<type> decode(const Invocation& inv) const;
};

struct OptionalString {
  using type = std::optional<std::string>;
  const char* key;
  ParamInfo info() const { return {Source::payload, key, "optional string"}; }
  Decoded<type> decode(const Invocation& inv) const;
};

struct OptionalBool {
  using type = std::optional<bool>;
  const char* key;
  ParamInfo info() const { return {Source::payload, key, "optional boolean"}; }
  Decoded<type> decode(const Invocation& inv) const;
};

// Any JSON value, null included; only a missing key fails.
struct Any {
  using type = Json;
  const char* key;
  ParamInfo info() const { return {Source::payload, key, "any"}; }
  Decoded<type> decode(const Invocation& inv) const;
};

// A record, decoded by its owner's decoder, whose error text is the reason.
template <class T>
struct Record {
  using type = T;
  const char* key;
  const char* type_name;
  Decoded<T> (*decoder)(const Json&);
  ParamInfo info() const { return {Source::payload, key, type_name}; }
  Decoded<type> decode(const Invocation& inv) const {
    auto value = lookup(inv, key, true);
    if (!value) return std::unexpected(value.error());
    auto decoded = decoder(**value);
    if (!decoded) return std::unexpected(invalid(inv, key, decoded.error()));
    return std::move(*decoded);
  }
};

// A record that may be absent: a missing key or null is absent.
template <class T>
struct OptionalRecord {
  using type = std::optional<T>;
  const char* key;
  const char* type_name;
  Decoded<T> (*decoder)(const Json&);
  ParamInfo info() const { return {Source::payload, key, std::string("optional ") + type_name}; }
  Decoded<type> decode(const Invocation& inv) const {
    auto value = lookup(inv, key, false);
    if (!value) return std::unexpected(value.error());
    if (*value == nullptr || (*value)->is_null()) return type{};
    auto decoded = decoder(**value);
    if (!decoded) return std::unexpected(invalid(inv, key, decoded.error()));
    return type(std::move(*decoded));
  }
};

// A JSON array whose every element decodes; the first element that does not decides.
template <class T>
struct List {
  using type = std::vector<T>;
  const char* key;
  const char* element_name;
  Decoded<T> (*decoder)(const Json&);
  ParamInfo info() const { return {Source::payload, key, std::string("list of ") + element_name}; }
  Decoded<type> decode(const Invocation& inv) const {
    auto value = lookup(inv, key, true);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_array()) return std::unexpected(invalid(inv, key, mismatch("a sequence", **value)));
    type out;
    out.reserve((*value)->size());
    std::size_t index = 0;
    for (const auto& element : **value) {
      auto decoded = decoder(element);
      if (!decoded) return std::unexpected(invalid(inv, key, "element " + std::to_string(index) + ": " + decoded.error()));
      out.push_back(std::move(*decoded));
      ++index;
    }
    return out;
  }
};

// Element decoder for lists of strings.
Decoded<std::string> string_element(const Json& v);

// ---- replies ----

// A body's value as the reply: records keep their declared key order all the way to the page,
// generic values their sorted keys.
using shell::Reply;
inline Reply reply_value(Json v) { return Reply(std::move(v)); }
inline Reply reply_value(json::Ordered v) { return Reply(std::move(v)); }
inline Reply reply_value(const std::string& v) { return Reply(v); }
inline Reply reply_value(bool v) { return Reply(v); }

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Unit → null; a value → its JSON; a failure → the body's error text, unchanged.
template <class R>
Decoded<Reply> to_reply(R&& result) {
  using V = std::remove_cvref_t<R>;
  if constexpr (is_expected<V>::value) {
    if (!result) return std::unexpected(std::string(result.error()));
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Reply(nullptr);
    } else {
      return reply_value(std::move(*result));
    }
  } else {
    return reply_value(std::forward<R>(result));
  }
}

// ---- filling the parameters ----

// Decodes every parameter in declared order and calls `body` with the values; at the first
// failure the body does not run and the failure is the answer. Otherwise the body's result is
// the answer (see to_reply).
template <class Body, class... P>
Decoded<Reply> call_with(const Invocation& inv, const Body& body, const std::tuple<P...>& params) {
  using R = std::invoke_result_t<const Body&, typename P::type...>;
  std::tuple<std::optional<typename P::type>...> values;
  std::string failure;
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((ok = ok && [&] {
        auto decoded = std::get<I>(params).decode(inv);
        if (!decoded) {
          failure = std::move(decoded.error());
          return false;
        }
        std::get<I>(values).emplace(std::move(*decoded));
        return true;
      }()),
     ...);
  }(std::index_sequence_for<P...>{});
  if (!ok) return std::unexpected(std::move(failure));
  return std::apply(
      [&](auto&... v) -> Decoded<Reply> {
        if constexpr (std::is_void_v<R>) {
          body(std::move(*v)...);
          return Reply(nullptr);
        } else {
          return to_reply(body(std::move(*v)...));
        }
      },
      values);
}

}  // namespace command_args
