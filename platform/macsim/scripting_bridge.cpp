/*
 * Runs a script's text against a simulated browser whose state and consent records live in files
 * under one root folder. A script is parsed, its application looked up among the running ones,
 * consent checked, and only then is it run on the browser's state, so a refusal at one step keeps
 * the later ones from happening. Reads go through copies cached by file stamp, while changes go
 * through the update functions, which work on the records as they stand at that moment. Whatever
 * the outcome, an execution is offered to the script log.
 */
#include "platform/macsim/scripting_bridge.h"

#include <array>
#include <utility>

#include "platform/json.h"
#include "platform/macsim/consent.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/layout.h"

namespace macsim {
namespace {

// Identifiers are matched exactly, case included. The array size must follow the rows: with fewer
// rows than the size, the leftover entries would hold an empty identifier that an empty bundle id
// matches.
constexpr std::array<std::pair<std::string_view, Dialect>, 6> kBrowsers = {{
    {"com.apple.Safari", Dialect::Safari},
    {"com.google.Chrome", Dialect::Chromium},
    {"company.thebrowser.Browser", Dialect::Chromium},
    {"com.microsoft.edgemac", Dialect::Chromium},
    {"com.brave.Browser", Dialect::Chromium},
    {"com.operasoftware.Opera", Dialect::Chromium},
}};

// Wraps failures to load or update the stored files, as opposed to errors the script itself
// produces.
ScriptError handlerFailed(const std::string& why) {
  return ScriptError{script_error::kHandlerFailed, "AppleEvent handler failed: " + why};
}

}  // namespace

std::optional<Dialect> browserDialect(std::string_view bundleId) {
  for (const auto& [id, dialect] : kBrowsers)
    if (id == bundleId) return dialect;
  return std::nullopt;
}

namespace {
// The settled copy of a file when the file is still as it was read, else `load` again (kept when
// the file has settled). Loading follows the stamp, so a file replaced in between is only ever
// kept under the older stamp, which it no longer matches.
template <class T, class Load>
std::expected<T, std::string> throughCache(std::optional<FileStamp>& kept, T& value, const std::filesystem::path& path,
                                           Load load) {
  const auto stamp = fileStamp(path);
  if (stamp && kept && *kept == *stamp) return value;
  // Dropped before loading, so a failed load or a file that has not settled leaves no stamp behind
  // and the next call loads again.
  kept.reset();
  auto loaded = load();
  if (loaded && stamp && hasSettled(*stamp)) {
    value = *loaded;
    kept = stamp;
  }
  return loaded;
}
}  // namespace

std::expected<ConsentRecords, std::string> ScriptingBridge::consent() {
  return throughCache(consent_.stamp, consent_.value, consentFile(root_), [&] { return loadConsent(root_); });
}

std::expected<BrowserState, std::string> ScriptingBridge::browserState(const std::string& bundleId) {
  // Checked before the map is indexed, since indexing creates a slot for whatever id it is given.
  if (!isSafeBundleId(bundleId)) return loadBrowserState(root_, bundleId);  // which refuses it
  auto& slot = browsers_[bundleId];
  return throughCache(slot.stamp, slot.value, browserStateFile(root_, bundleId),
                      [&] { return loadBrowserState(root_, bundleId); });
}

ScriptingBridge::ScriptingBridge(std::filesystem::path root, ProcessTable::FolderSource folders)
    : root_(std::move(root)) {
  // ProcessTable cannot be copied but std::function needs a copyable callable, hence the shared
  // pointer. Copies of running_ share one table, which is not safe for use by several threads at
  // once.
  auto table = std::make_shared<ProcessTable>(std::move(folders));
  running_ = [table](const std::function<bool(const Application&)>& wanted) { return table->runningWhere(wanted); };
}

ScriptingBridge::ScriptingBridge(std::filesystem::path root, RunningWhere running)
    : root_(std::move(root)), running_(std::move(running)) {}

std::expected<ScriptingBridge::Target, ScriptError> ScriptingBridge::resolve(const std::string& name) {
  // The first match settles the result, because each path through the body returns. The name must
  // match exactly, and an application without a known dialect is an error even though it runs.
  for (const auto& app : running_([&](const Application& a) { return a.name() == name; })) {
    const auto& id = app->bundleIdentifier();
    auto dialect = id ? browserDialect(*id) : std::nullopt;
    if (!dialect)
      return std::unexpected(
          ScriptError{script_error::kNotUnderstood, name + " got an error: Can't continue count windows."});
    return Target{*id, *dialect};
  }
  return std::unexpected(ScriptError{script_error::kApplicationNotRunning, name + " got an error: Application isn't running."});
}

std::expected<void, ScriptError> ScriptingBridge::authorize(const Target& target, const std::string& name,
                                                            bool& prompted) {
  // Stays empty when the records cannot be read or say Undetermined; both cases go on to the
  // update below, whose own failure is then the one reported.
  std::optional<Consent> decided;
  // Every writer replaces the file whole, so a decision already taken is read without the lock;
  // only an undetermined one may be changed here.
  if (auto records = consent()) {
    const Consent known = records->consentFor(target.bundleId);
    if (known != Consent::Undetermined) decided = known;
  }
  if (!decided) {
    auto updated = updateConsent(root_, [&](ConsentRecords& records) -> std::expected<bool, std::string> {
      // Asked again because another writer may have recorded a decision since the read above; that
      // decision then stands and no prompt is counted.
      decided = records.consentFor(target.bundleId);
      if (*decided != Consent::Undetermined) return false;
      // Set before the answer is looked up, so a prompt that gets no answer is still logged as
      // shown. The decision then stays Undetermined and the caller gets kConsentRequired.
      prompted = true;
      auto answer = records.promptAnswerFor(target.bundleId);
      if (!answer) return false;
      decided = *answer;
      records.consent[target.bundleId] = *answer;
      return true;
    });
    if (!updated) return std::unexpected(handlerFailed(updated.error()));
  }
  switch (*decided) {
    case Consent::Granted:
      return {};
    case Consent::Denied:
      return std::unexpected(
          ScriptError{script_error::kNotAuthorized, "Not authorized to send Apple events to " + name + "."});
    case Consent::Undetermined:
      break;
  }
  return std::unexpected(ScriptError{script_error::kConsentRequired,
                                     "Sending Apple events to " + name + " requires the user's consent."});
}

std::expected<ScriptValue, ScriptError> ScriptingBridge::execute(std::string_view source) {
  std::optional<std::string> application;
  std::optional<std::string> bundleId;
  bool prompted = false;

  // The steps sit in a lambda so that each early return still reaches the logging below. The outer
  // variables are filled as steps succeed: a script that does not parse is logged with a null
  // application and bundleId, one whose application is not running with a null bundleId only.
  auto outcome = [&]() -> std::expected<ScriptValue, ScriptError> {
    auto script = parseScript(source);
    if (!script) return std::unexpected(script.error());
    application = script->application;
    auto target = resolve(script->application);
    if (!target) return std::unexpected(target.error());
    bundleId = target->bundleId;
    if (auto ok = authorize(*target, script->application, prompted); !ok) return std::unexpected(ok.error());

    // Most scripts only read the browser: they run on the state as read without the lock (every
    // writer replaces the file whole). One that changes it runs again under the lock, on the state
    // as it stands then.
    {
      // This is a copy, so changes made by the trial run touch neither the file nor the cached
      // state and are simply discarded.
      auto state = browserState(target->bundleId);
      if (!state) return std::unexpected(handlerFailed(state.error()));
      bool changed = false;
      auto readOnly = runScript(*script, *state, target->dialect, changed);
      if (!readOnly || !changed) return readOnly;
    }
    std::optional<std::expected<ScriptValue, ScriptError>> result;
    auto updated = updateBrowserState(root_, target->bundleId, [&](BrowserState& state) -> std::expected<bool, std::string> {
      bool changed = false;
      result = runScript(*script, state, target->dialect, changed);
      // A script that fails midway reports no change, even if it had already altered the state.
      return result->has_value() && changed;
    });
    // The script's result is dropped here, so a change that could not be stored is not reported as
    // a success.
    if (!updated) return std::unexpected(handlerFailed(updated.error()));
    return std::move(*result);
  }();

  json::Value entry = json::Value::object();
  entry["script"] = std::string(source);
  entry["application"] = application ? json::Value(*application) : json::Value(nullptr);
  entry["bundleId"] = bundleId ? json::Value(*bundleId) : json::Value(nullptr);
  entry["prompted"] = prompted;
  if (outcome) {
    entry["result"] = describe(*outcome);
  } else {
    entry["error"] = outcome.error().number;
    entry["message"] = outcome.error().message;
  }
  // The log serves tests and demos; a failure to write it must not change what the script did.
  (void)appendLine(scriptLogFile(root_), json::dump_compact(entry));
  return outcome;
}

// Returns 0 when granted, else an error number. It only reads the records: an undecided
// application yields kConsentRequired without a prompt, and nothing is logged. Unlike execute, it
// accepts a running application that is not a known browser.
int ScriptingBridge::determinePermission(std::string_view bundleId) {
  const bool running = !running_([&](const Application& a) {
                           return a.bundleIdentifier() && *a.bundleIdentifier() == bundleId;
                         }).empty();
  if (!running) return script_error::kApplicationNotRunning;
  auto records = consent();
  if (!records) return script_error::kHandlerFailed;
  switch (records->consentFor(std::string(bundleId))) {
    case Consent::Granted:
      return 0;
    case Consent::Denied:
      return script_error::kNotAuthorized;
    case Consent::Undetermined:
      break;
  }
  return script_error::kConsentRequired;
}

}  // namespace macsim
