/*
 * Parses a script into a list of known statements and runs them against a browser's windows and
 * tabs. parseScript checks the encoding, splits the text into tokens and lines, and matches each
 * body line against a fixed table of shapes; what a shape captures is stored by position in the
 * statement. runScript hands those statements to a Runner, which keeps variables as positions in
 * the caller's BrowserState and edits that state in place. The capture order in the table and the
 * indexes used by exec must therefore change together.
 */
#include "platform/macsim/applescript.h"

#include <map>
#include <optional>

namespace macsim {
namespace {

struct Token {
  enum class Kind { Word, String, Integer, Symbol, Newline } kind;
  // Integers stay as digits and are not converted, so a long one cannot overflow; it simply fails
  // to match, as "00" does where a shape wants "0".
  std::string text;  // words lower-cased (keywords and variables ignore case), strings decoded
};

ScriptError syntaxError(std::string message) { return ScriptError{script_error::kSyntax, std::move(message)}; }

// Accepts sequences of one to four bytes and refuses stray continuation bytes, truncated or
// overlong sequences, surrogates and values above 0x10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + extra is the index of the last byte needed. For C3 A9 at the start of a two-byte text
    // that is 1, which is still inside.
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by the number of extra bytes: the smallest value that needs that length. C0 AF
    // decodes to 0x2F, below 0x80, and is refused as overlong.
    const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Works on ASCII only and ignores the locale, so the bytes of multi-byte characters pass through
// unchanged.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::expected<std::vector<Token>, ScriptError> tokenize(std::string_view src) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\n' || c == '\r') {
      // CR LF gives two newline tokens; parseScript drops the empty line between them.
      out.push_back({Token::Kind::Newline, "\n"});
      ++i;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      std::string word;
      while (i < src.size() && ((src[i] >= 'a' && src[i] <= 'z') || (src[i] >= 'A' && src[i] <= 'Z') ||
                                (src[i] >= '0' && src[i] <= '9') || src[i] == '_'))
        word.push_back(asciiLower(src[i++]));
      out.push_back({Token::Kind::Word, std::move(word)});
    } else if (c >= '0' && c <= '9') {
      std::string digits;
      while (i < src.size() && src[i] >= '0' && src[i] <= '9') digits.push_back(src[i++]);
      out.push_back({Token::Kind::Integer, std::move(digits)});
    } else if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < src.size()) {
        const char d = src[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        // Other bytes are copied as they are, line breaks included, so a literal may span several
        // lines.
        if (d != '\\') {
          text.push_back(d);
          continue;
        }
        // A backslash at the very end of the script leaves closed false, so it is reported as an
        // unfinished string.
        if (i >= src.size()) break;
        switch (src[i++]) {
          case '"':
            text.push_back('"');
            break;
          case '\\':
            text.push_back('\\');
            break;
          case 't':
            text.push_back('\t');
            break;
          case 'n':
            text.push_back('\n');
            break;
          case 'r':
            text.push_back('\r');
            break;
          default:
            return std::unexpected(syntaxError("Expected \"\"\" but found unknown token."));
        }
      }
      if (!closed) return std::unexpected(syntaxError("Expected \"\"\" but found end of script."));
      out.push_back({Token::Kind::String, std::move(text)});
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',') {
      out.push_back({Token::Kind::Symbol, std::string(1, c)});
      ++i;
    } else {
      // Comments, operators, minus signs and non-ASCII characters outside a string all end here.
      return std::unexpected(syntaxError("Expected expression but found unknown token."));
    }
  }
  return out;
}

// One accepted statement shape. Pattern elements: a literal word or symbol; "$v" captures a
// variable name; "$s" captures a string literal; "a|b" accepts either word and captures it.
struct Shape {
  Statement::Kind kind;
  std::vector<std::string_view> pattern;
};

const std::vector<Shape>& shapes() {
  using K = Statement::Kind;
  // Built once, on the first call. The patterns all differ in length, from 2 to 24 tokens, so at
  // most one can fit a line and their order does not matter. Literal words are in lower case
  // because tokenize lowers the script's words; "URL" is matched as "url".
  static const std::vector<Shape> table = {
      {K::ReturnIfNoWindows,
       {"if", "(", "count", "windows", ")", "is", "0", "then", "return", "missing", "value"}},
      {K::ReturnIfNoWindows, {"if", "(", "count", "windows", ")", "is", "0", "then", "return", "false"}},
      {K::SetFrontWindow, {"set", "$v", "to", "front", "window"}},
      {K::SetShownTab, {"set", "$v", "to", "active|current", "tab", "of", "$v"}},
      {K::ReturnTabTriple,
       {"return", "{", "(", "id", "of", "$v", "as", "text", ")", ",", "(", "id|index", "of", "$v", "as", "text", ")",
        ",", "url", "of", "$v", "}"}},
      {K::IfPropertyIsNot,
       {"if", "(", "id|index", "of", "$v", "as", "text", ")", "is", "not", "$s", "then", "return", "false"}},
      {K::IfUrlIsNot, {"if", "(", "url", "of", "$v", ")", "is", "not", "$s", "then", "return", "false"}},
      {K::SetUrl, {"set", "url", "of", "$v", "to", "$s"}},
      {K::ReturnTrue, {"return", "true"}},
  };
  return table;
}

// Words that cannot name a variable: a variable spelled like one would change the statement.
bool isReserved(const std::string& w) {
  // Must stay in lower case, since the names compared with it have already been lowered.
  static const char* const reserved[] = {"if",     "then", "return", "set",   "to",   "of",   "as",    "is",
                                         "not",    "tell", "end",    "count", "true", "false", "front", "window",
                                         "windows", "tab", "text",   "url",   "id",   "index", "missing", "value",
                                         "application", "active", "current"};
  for (const char* r : reserved)
    if (w == r) return true;
  return false;
}

// Compares token by token and collects captures from left to right. "set t to active tab of w"
// gives words {"t", "active", "w"}, and exec reads them by those indexes.
std::optional<Statement> matchShape(const Shape& shape, const std::vector<Token>& line) {
  if (line.size() != shape.pattern.size()) return std::nullopt;
  Statement st{shape.kind, {}, {}};
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto p = shape.pattern[i];
    const auto& t = line[i];
    if (p == "$v") {
      if (t.kind != Token::Kind::Word || isReserved(t.text)) return std::nullopt;
      st.words.push_back(t.text);
    } else if (p == "$s") {
      if (t.kind != Token::Kind::String) return std::nullopt;
      st.text = t.text;
    } else if (auto bar = p.find('|'); bar != std::string_view::npos) {
      // Only the first bar is looked for, so a pattern element can offer exactly two words.
      if (t.kind != Token::Kind::Word || (t.text != p.substr(0, bar) && t.text != p.substr(bar + 1)))
        return std::nullopt;
      st.words.push_back(t.text);
    } else if (t.kind == Token::Kind::String || t.text != p) {
      return std::nullopt;
    }
  }
  // These two patterns capture nothing themselves; the last token is kept so that exec knows which
  // value to return.
  if (shape.kind == Statement::Kind::ReturnIfNoWindows) st.words.push_back(line.back().text);  // "value"/"false"
  return st;
}

bool lineIs(const std::vector<Token>& line, std::initializer_list<std::string_view> words) {
  if (line.size() != words.size()) return false;
  std::size_t i = 0;
  for (auto w : words) {
    // Quoted text is refused here for the same reason as in matchShape.
    if (line[i].kind == Token::Kind::String || line[i].text != w) return false;
    ++i;
  }
  return true;
}

// --- evaluation ----------------------------------------------------------------------------------

struct Ref {
  // A reference is a position, not a copy, so a URL set through one variable is seen through
  // another. Positions hold for the whole run because no statement adds, removes or reorders
  // windows or tabs.
  enum class Kind { Window, Tab } kind;
  std::size_t window = 0;  // position in state.windows
  std::size_t tab = 0;     // 0-based position in the window's tabs
};

bool textEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Serves one run. It holds references to the script and the state, so both must outlive it.
class Runner {
 public:
  Runner(const ParsedScript& script, BrowserState& state, Dialect dialect)
      : script_(script), state_(state), dialect_(dialect) {}

  // Stops at the first error or the first statement that returns a value. changed is written only
  // when the run succeeds.
  std::expected<ScriptValue, ScriptError> run(bool& changed) {
    if (script_.countWindowsOnly) return ScriptValue{static_cast<std::int64_t>(state_.windows.size())};
    // The result when the script ends without a return is the value of the last statement that set
    // one; an empty body gives "missing value".
    ScriptValue last{MissingValue{}};
    for (const auto& st : script_.body) {
      auto step = exec(st, last);
      if (!step) return std::unexpected(step.error());
      if (*step) {
        changed = changed_;
        return std::move(**step);
      }
    }
    changed = changed_;
    return last;
  }

 private:
  using Step = std::expected<std::optional<ScriptValue>, ScriptError>;  // a value means "returned"

  // Names arrive in lower case, so spelling a variable with other capitals finds the same entry.
  std::expected<Ref, ScriptError> variable(const std::string& name) const {
    auto it = vars_.find(name);
    if (it == vars_.end())
      return std::unexpected(ScriptError{script_error::kUndefinedVariable, "The variable " + name + " is not defined."});
    return it->second;
  }

  std::string describeRef(const Ref& r) const {
    const auto& w = state_.windows[r.window];
    std::string window = "window id " + std::to_string(w.id);
    if (r.kind == Ref::Kind::Window) return window;
    if (dialect_ == Dialect::Chromium) return "tab id " + std::to_string(w.tabs[r.tab].id) + " of " + window;
    // The Safari family names tabs by position counted from 1, so tab position 0 in window 5 reads
    // "tab 1 of window id 5".
    return "tab " + std::to_string(r.tab + 1) + " of " + window;
  }

  // Builds messages such as "Safari got an error: Can't get id of tab 1 of window id 5.", using
  // the application name as the script gave it.
  ScriptError cannotGet(const std::string& what, const Ref& r) const {
    return ScriptError{script_error::kNoSuchObject, script_.application + " got an error: Can't get " + what + " of " +
                                                        describeRef(r) + "."};
  }

  // `id` or `index` of a window or tab, as text.
  std::expected<std::string, ScriptError> keyText(const std::string& property, const Ref& r) const {
    const auto& w = state_.windows[r.window];
    // Windows answer to both properties in both dialects; the index is the position plus one, so
    // the front window has index 1.
    if (r.kind == Ref::Kind::Window) {
      if (property == "id") return std::to_string(w.id);
      return std::to_string(r.window + 1);
    }
    if (property == "id" && dialect_ == Dialect::Chromium) return std::to_string(w.tabs[r.tab].id);
    if (property == "index" && dialect_ == Dialect::Safari) return std::to_string(r.tab + 1);
    // Reached when a tab is asked for the other dialect's key: "id" in Safari or "index" in
    // Chromium.
    return std::unexpected(cannotGet(property, r));
  }

  std::expected<ScriptValue, ScriptError> urlOf(const Ref& r) const {
    if (r.kind != Ref::Kind::Tab) return std::unexpected(cannotGet("URL", r));
    const auto& url = state_.windows[r.window].tabs[r.tab].url;
    // A tab without a URL is not an error; it yields "missing value", which IfUrlIsNot treats as
    // different from any text.
    if (!url) return ScriptValue{MissingValue{}};
    return ScriptValue{*url};
  }

  // An empty optional means go on to the next statement, a value means the script returned it, and
  // an error stops the run. last takes the value of a statement that does not return.
  Step exec(const Statement& st, ScriptValue& last) {
    using K = Statement::Kind;
    switch (st.kind) {
      case K::ReturnIfNoWindows:
        if (state_.windows.empty()) {
          if (st.words.back() == "false") return ScriptValue{false};
          return ScriptValue{MissingValue{}};
        }
        // The condition was false, and that becomes the statement's own value.
        last = ScriptValue{false};
        return std::nullopt;
      case K::SetFrontWindow:
        if (state_.windows.empty())
          return std::unexpected(ScriptError{script_error::kNoSuchObject,
                                             script_.application + " got an error: Can't get front window."});
        // The front window is the one at position 0 of state.windows.
        vars_[st.words[0]] = Ref{Ref::Kind::Window, 0, 0};
        return std::nullopt;
      case K::SetShownTab: {
        auto w = variable(st.words[2]);
        if (!w) return std::unexpected(w.error());
        // True when word and dialect agree: "active" with Chromium compares true with true,
        // "current" with Safari false with false. "active" with Safari compares true with false
        // and fails.
        const bool ours = (st.words[1] == "active") == (dialect_ == Dialect::Chromium);
        if (w->kind != Ref::Kind::Window || !ours) return std::unexpected(cannotGet(st.words[1] + " tab", *w));
        // activeTab counts from 1, so 3 becomes position 2. The state must hold at least 1 and a
        // tab at that place, as neither is checked here.
        vars_[st.words[0]] = Ref{Ref::Kind::Tab, w->window, state_.windows[w->window].activeTab - 1};
        return std::nullopt;
      }
      // The parts are evaluated in the order they are written, so with several faults in a script
      // the leftmost is reported. The three variables are looked up separately and may differ.
      case K::ReturnTabTriple: {
        auto w = variable(st.words[0]);
        if (!w) return std::unexpected(w.error());
        auto wid = keyText("id", *w);
        if (!wid) return std::unexpected(wid.error());
        auto t = variable(st.words[2]);
        if (!t) return std::unexpected(t.error());
        auto key = keyText(st.words[1], *t);
        if (!key) return std::unexpected(key.error());
        auto u = variable(st.words[3]);
        if (!u) return std::unexpected(u.error());
        auto url = urlOf(*u);
        if (!url) return std::unexpected(url.error());
        return ScriptValue{ScriptValue::List{ScriptValue{*wid}, ScriptValue{*key}, std::move(*url)}};
      }
      case K::IfPropertyIsNot: {
        auto v = variable(st.words[1]);
        if (!v) return std::unexpected(v.error());
        auto key = keyText(st.words[0], *v);
        if (!key) return std::unexpected(key.error());
        // A mismatch ends the script with false, so a SetUrl further down does not run on a tab
        // that is no longer the expected one.
        if (!textEquals(*key, st.text)) return ScriptValue{false};
        last = ScriptValue{false};
        return std::nullopt;
      }
      case K::IfUrlIsNot: {
        auto v = variable(st.words[0]);
        if (!v) return std::unexpected(v.error());
        auto url = urlOf(*v);
        if (!url) return std::unexpected(url.error());
        const auto* text = std::get_if<std::string>(&url->value);
        // The null test comes first: a missing URL differs even from an empty string.
        if (text == nullptr || !textEquals(*text, st.text)) return ScriptValue{false};
        last = ScriptValue{false};
        return std::nullopt;
      }
      case K::SetUrl: {
        auto v = variable(st.words[0]);
        if (!v) return std::unexpected(v.error());
        if (v->kind != Ref::Kind::Tab) return std::unexpected(cannotGet("URL", *v));
        // Writes straight into the caller's state, so later statements in the same script read the
        // new URL.
        state_.windows[v->window].tabs[v->tab].url = st.text;
        changed_ = true;
        last = ScriptValue{st.text};
        return std::nullopt;
      }
      case K::ReturnTrue:
        return ScriptValue{true};
    }
    return std::nullopt;
  }

  const ParsedScript& script_;
  BrowserState& state_;
  Dialect dialect_;
  // Maps lower-cased names to positions; setting a name again replaces its old target.
  std::map<std::string, Ref> vars_;
  bool changed_ = false;
};

// Appends to out so that lists can recurse into it. The five characters escaped are the ones
// tokenize decodes, so a printed string reads back as the same text.
void describeInto(const ScriptValue& v, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MissingValue>) {
          out += "missing value";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          for (char c : x) {
            switch (c) {
              case '"':
                out += "\\\"";
                break;
              case '\\':
                out += "\\\\";
                break;
              case '\t':
                out += "\\t";
                break;
              case '\n':
                out += "\\n";
                break;
              case '\r':
                out += "\\r";
                break;
              default:
                out += c;
            }
          }
          out += '"';
        } else {
          out += '{';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ", ";
            describeInto(x[i], out);
          }
          out += '}';
        }
      },
      v.value);
}

}  // namespace

std::expected<ParsedScript, ScriptError> parseScript(std::string_view source) {
  // Checked before tokenizing, so every string literal kept in the script is valid UTF-8.
  if (!validUtf8(source)) return std::unexpected(syntaxError("The script is not valid text."));
  auto tokens = tokenize(source);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<std::vector<Token>> lines(1);
  for (auto& t : *tokens) {
    if (t.kind == Token::Kind::Newline) {
      // A new line is opened only after one with content, which drops blank lines. One empty line
      // can remain at the end and is removed below.
      if (!lines.back().empty()) lines.emplace_back();
    } else {
      lines.back().push_back(std::move(t));
    }
  }
  if (lines.back().empty()) lines.pop_back();
  if (lines.empty()) return std::unexpected(syntaxError("Expected \"tell\" but found end of script."));

  ParsedScript script;
  const auto& first = lines.front();
  // The length test comes first because the first three tokens are indexed after it.
  if (first.size() < 3 || !lineIs({first[0], first[1]}, {"tell", "application"}) ||
      first[2].kind != Token::Kind::String)
    return std::unexpected(syntaxError("Expected \"tell application\" with a name."));
  script.application = first[2].text;
  if (first.size() > 3) {
    // The one-line form stands alone: any further non-blank line, even "end tell", is refused.
    if (!lineIs(std::vector<Token>(first.begin() + 3, first.end()), {"to", "count", "windows"}) || lines.size() != 1)
      return std::unexpected(syntaxError("Expected end of line but found more."));
    script.countWindowsOnly = true;
    return script;
  }
  if (lines.size() < 2 || !lineIs(lines.back(), {"end", "tell"}))
    return std::unexpected(syntaxError("Expected \"end tell\" but found end of script."));
  // Skips the "tell" line and the closing "end tell". The number in the error counts non-blank
  // lines from the "tell" line, so the first body statement is 2.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::optional<Statement> st;
    for (const auto& shape : shapes())
      if ((st = matchShape(shape, lines[i]))) break;
    if (!st) return std::unexpected(syntaxError("Statement " + std::to_string(i + 1) + " is not understood."));
    script.body.push_back(std::move(*st));
  }
  return script;
}

std::expected<ScriptValue, ScriptError> runScript(const ParsedScript& script, BrowserState& state, Dialect dialect,
                                                  bool& changed) {
  // Cleared first, because run leaves it untouched on an error and for a window count.
  changed = false;
  return Runner(script, state, dialect).run(changed);
}

std::string describe(const ScriptValue& value) {
  std::string out;
  describeInto(value, out);
  return out;
}

}  // namespace macsim
