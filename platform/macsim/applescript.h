// The scripting language of the simulated Mac, reduced to exactly the statements the helper sends
// to a browser: reading the front tab of the front window, rewriting it after checking that it is
// still the tab that was read, and counting windows (which is what makes the system ask for
// Automation consent). Anything else is a syntax error, as it would be for a script the real
// interpreter could not compile.
//
// Two dialects exist: the Safari family names the shown tab "current tab" and keys tabs by
// "index"; the Chromium family says "active tab" and "id". Using the other family's words fails
// with the error the real browsers give for an unknown property (-1728).
//
// Pure functions on an in-memory BrowserState; the wiring to processes, consent and files is in
// scripting_bridge.h. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/macsim/browser_state.h"

namespace macsim {

// Error numbers as the system reports them.
namespace script_error {
inline constexpr int kApplicationNotRunning = -600;
inline constexpr int kCannotCoerce = -1700;
inline constexpr int kNotUnderstood = -1708;
inline constexpr int kNoSuchObject = -1728;
inline constexpr int kNotAuthorized = -1743;
inline constexpr int kConsentRequired = -1744;
inline constexpr int kSyntax = -2741;
inline constexpr int kUndefinedVariable = -2753;
inline constexpr int kHandlerFailed = -10000;
}  // namespace script_error

struct MissingValue {
  bool operator==(const MissingValue&) const = default;
};

struct ScriptValue {
  using List = std::vector<ScriptValue>;
  std::variant<MissingValue, bool, std::int64_t, std::string, List> value;
  bool operator==(const ScriptValue&) const = default;
};

struct ScriptError {
  int number = 0;
  std::string message;
  bool operator==(const ScriptError&) const = default;
};

enum class Dialect { Safari, Chromium };

struct Statement {
  enum class Kind {
    ReturnIfNoWindows,  // if (count windows) is 0 then return <missing value|false>
    SetFrontWindow,     // set V to front window
    SetShownTab,        // set V to <active|current> tab of W
    ReturnTabTriple,    // return {(id of W as text), (<id|index> of T as text), URL of T}
    IfPropertyIsNot,    // if (<id|index> of V as text) is not "..." then return false
    IfUrlIsNot,         // if (URL of V) is not "..." then return false
    SetUrl,             // set URL of V to "..."
    ReturnTrue,         // return true
  };
  Kind kind;
  std::vector<std::string> words;  // captured names and words, in the order they appear
  std::string text;                // the string literal, decoded
};

struct ParsedScript {
  std::string application;  // the name after "tell application"
  bool countWindowsOnly = false;  // the one-line form "tell application "X" to count windows"
  std::vector<Statement> body;
};

// Decodes a string literal's escapes (\" \\ \t \n \r); refuses other escapes, invalid UTF-8, and
// every statement outside the accepted shapes.
std::expected<ParsedScript, ScriptError> parseScript(std::string_view source);

// Runs a parsed script against one browser's state. `changed` is set when the script rewrote a tab.
// Text comparisons ignore ASCII letter case, as the real interpreter does by default.
std::expected<ScriptValue, ScriptError> runScript(const ParsedScript& script, BrowserState& state, Dialect dialect,
                                                  bool& changed);

// The value as the system's scripting tools print it: "missing value", true, 3, "text" (escaped),
// {a, b}.
std::string describe(const ScriptValue& value);

}  // namespace macsim
