/*
 * Keeps the registry of background items in a JSON file and turns registrations, removals and
 * approvals into changes to it. Changes go through updateBackgroundItems, which holds a file lock
 * over load, change and save. The launchd job is loaded or removed only after that lock is
 * released, working from a copy of the item taken inside the callback. A registration can
 * therefore stand in the registry although loading its job failed. Status and class queries read
 * the file without taking the lock.
 */
#include "platform/macsim/app_service.h"

#include <algorithm>

#include "platform/json.h"
#include "platform/mac_root.h"
#include "platform/macsim/file_util.h"
#include "platform/macsim/launchd.h"
#include "platform/macsim/layout.h"

namespace macsim {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSimulatedLoginItemsNotice =
    "This simulated Mac has no System Settings window. Approve Kelvane's background item from a "
    "terminal: macsimctl login-items approve";

constexpr std::string_view kPolicies[] = {"requires-approval", "enabled", "never-run", "not-found", "class-missing"};

// The lock is a file of its own beside the registry, because the registry is rewritten on each
// update.
fs::path registryLock(const fs::path& root) { return launchdDir(root) / ".background-items.lock"; }

// The pointer leads into r.items, so adding or erasing an item may invalidate it. Null means the
// label is not registered.
BackgroundItem* findItem(BackgroundItems& r, std::string_view label) {
  for (auto& i : r.items)
    if (i.label == label) return &i;
  return nullptr;
}

// Loads the job unless launchd has it already.
std::expected<void, std::string> loadJob(const fs::path& root, const BackgroundItem& item, bool held) {
  auto target = parseServiceTarget(item.domain + "/" + item.label);
  if (!target) return std::unexpected(target.error());
  LaunchdJobs jobs(root);
  {
    // The braces end this lock's life before bootstrapJob is called.
    auto lock = jobs.lock();
    if (!lock) return std::unexpected(lock.error());
    auto loaded = jobs.load(*target);
    // Only a job that is present ends the call here. A failed lookup is treated like an absent
    // job, and bootstrapJob's result decides.
    if (loaded && *loaded) return {};
  }
  if (auto done = bootstrapJob(root, item.domain, item.plist, held); !done) return std::unexpected(done.error().text);
  return {};
}

class SimAgentService final : public platform::AgentService {
 public:
  SimAgentService(fs::path root, fs::path plist) : root_(std::move(root)), plist_(std::move(plist)) {}

  int status() override {
    // The job description is read before the registry, so a bundle whose plist cannot be read
    // reports "not found" even if its item is still registered.
    auto label = this->label();
    if (!label) return platform::kAppServiceNotFound;
    auto registry = loadBackgroundItems(root_);
    if (!registry) return platform::kAppServiceNotRegistered;
    for (const auto& i : registry->items)
      if (i.label == *label) return i.status;
    return platform::kAppServiceNotRegistered;
  }

  std::expected<void, std::string> registerService() override {
    auto label = this->label();
    if (!label) return std::unexpected("Invalid argument: the job description is missing or unreadable");
    // Filled inside the callback and used after it, because the registry object is gone once the
    // update returns.
    std::optional<BackgroundItem> toLoad;
    bool held = false;
    auto changed = updateBackgroundItems(root_, [&](BackgroundItems& r) -> std::expected<void, std::string> {
      BackgroundItem* item = findItem(r, *label);
      if (item == nullptr) {
        r.items.push_back(BackgroundItem{*label, plist_.string(), ownGuiDomain(), platform::kAppServiceNotRegistered});
        item = &r.items.back();
      }
      // An item that already exists gets the current path and domain, so registering again from a
      // moved bundle corrects the old entry.
      item->plist = plist_.string();
      item->domain = ownGuiDomain();
      // The status set before each refusal below is still written to disk, which is how a later
      // status() call can report it.
      if (r.policy == "not-found") {
        item->status = platform::kAppServiceNotFound;
        return std::unexpected("Operation not permitted: the background item was not found");
      }
      // An item that is already enabled passes this test, so registering again after approval
      // succeeds and loads the job. Any other status becomes 2 and the call is refused.
      if (r.policy == "requires-approval" && item->status != platform::kAppServiceEnabled) {
        item->status = platform::kAppServiceRequiresApproval;
        return std::unexpected("Operation not permitted");
      }
      item->status = platform::kAppServiceEnabled;
      held = r.policy == "never-run";
      toLoad = *item;
      return {};
    });
    if (!changed) return changed;
    // By now the enabled status is saved. A load error is returned to the caller, but the item
    // stays registered.
    if (toLoad) return loadJob(root_, *toLoad, held);
    return {};
  }

  std::expected<void, std::string> unregisterService() override {
    auto label = this->label();
    if (!label) return std::unexpected("Invalid argument: the job description is missing or unreadable");
    std::optional<BackgroundItem> removed;
    auto changed = updateBackgroundItems(root_, [&](BackgroundItems& r) -> std::expected<void, std::string> {
      auto it = std::find_if(r.items.begin(), r.items.end(), [&](const auto& i) { return i.label == *label; });
      if (it == r.items.end()) return std::unexpected("Operation not permitted: the service is not registered");
      // Copied before the erase destroys it; the domain recorded at registration is needed below
      // to address the job.
      removed = *it;
      r.items.erase(it);
      return {};
    });
    if (!changed) return changed;
    // The result of the bootout is dropped: the item has left the registry, and its job may not
    // have been loaded at all.
    if (auto target = parseServiceTarget(removed->domain + "/" + removed->label)) (void)bootoutJob(root_, *target);
    return {};
  }

 private:
  // The plist is read again on each call, so the label follows the file as it is now, and an
  // unreadable file gives no label.
  std::optional<std::string> label() const {
    auto job = jobFromPlist(plist_);
    if (!job) return std::nullopt;
    return job->label;
  }

  fs::path root_;
  fs::path plist_;
};

class SimAppService final : public platform::AppService {
 public:
  explicit SimAppService(std::optional<fs::path> executable) : executable_(std::move(executable)) {}

  bool classPresent() override {
    auto registry = loadBackgroundItems(platform::macRoot());
    // A registry that cannot be read counts as "class present"; only a policy that was read and
    // says otherwise hides the class.
    return !registry || registry->policy != "class-missing";
  }

  std::unique_ptr<platform::AgentService> agentService(std::string_view plistName) override {
    // A slash is refused because the name must be a single file name, not a path that could lead
    // out of LaunchAgents.
    if (!classPresent() || !executable_ || plistName.empty() || plistName.find('/') != std::string_view::npos)
      return nullptr;
    // For "Kelvane.app/Contents/MacOS/kelvane" the first step up gives "MacOS" and the second
    // gives "Contents".
    const fs::path contents = executable_->parent_path().parent_path();
    return std::make_unique<SimAgentService>(platform::macRoot(),
                                             contents / "Library" / "LaunchAgents" / std::string(plistName));
  }

  // The simulated Mac has no System Settings window: the request is recorded, and the user is
  // told the command that gives the approval System Settings would.
  std::optional<std::string> openSystemSettingsLoginItems() override {
    json::Value line = json::Value::object();
    line["opened"] = "login-items";
    (void)appendLine(launchdDir(platform::macRoot()) / "settings-opened.log", json::dump_compact(line));
    return std::string(kSimulatedLoginItemsNotice);
  }

 private:
  std::optional<fs::path> executable_;
};

}  // namespace

bool isBackgroundPolicy(std::string_view policy) {
  return std::find(std::begin(kPolicies), std::end(kPolicies), policy) != std::end(kPolicies);
}

// All or nothing: one malformed item refuses the whole registry, so callers do not see a partial
// list.
std::expected<BackgroundItems, std::string> parseBackgroundItems(const std::string& text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return std::unexpected("not an object");
  BackgroundItems r;
  auto policy = json::field::get_string(*doc, "policy");
  if (!policy) return std::unexpected(policy.error());
  if (!isBackgroundPolicy(*policy)) return std::unexpected("unknown policy " + *policy);
  r.policy = *policy;
  auto items = json::field::get_array(*doc, "items");
  if (!items) return std::unexpected(items.error());
  for (const auto& i : **items) {
    if (!i.is_object()) return std::unexpected("an item is not an object");
    auto label = json::field::get_string(i, "label");
    auto plist = json::field::get_string(i, "plist");
    auto domain = json::field::get_string(i, "domain");
    auto status = json::field::get_u64(i, "status");
    // The tests for missing fields come first so that the dereferences after them are valid. The
    // limit of 3 also keeps the later cast to int in range.
    if (!label || !plist || !domain || !status || *status > 3 || !isSafeBundleId(*label) ||
        !parseDomainTarget(*domain))
      return std::unexpected("malformed item");
    r.items.push_back(BackgroundItem{*label, *plist, *domain, static_cast<int>(*status)});
  }
  return r;
}

// Nothing is checked here. An item the parser refuses, such as one with status 4, would make the
// saved file unreadable at the next load.
std::string serializeBackgroundItems(const BackgroundItems& r) {
  json::Ordered doc = json::Ordered::object();
  doc["policy"] = r.policy;
  doc["items"] = json::Ordered::array();
  for (const auto& i : r.items) {
    json::Ordered item = json::Ordered::object();
    item["label"] = i.label;
    item["plist"] = i.plist;
    item["domain"] = i.domain;
    item["status"] = i.status;
    doc["items"].push_back(std::move(item));
  }
  return json::dump_pretty(doc) + "\n";
}

fs::path backgroundItemsFile(const fs::path& root) { return launchdDir(root) / "background-items.json"; }

std::expected<BackgroundItems, std::string> loadBackgroundItems(const fs::path& root) {
  auto bytes = readFileIfExists(backgroundItemsFile(root), 1u << 20);
  if (!bytes) return std::unexpected(bytes.error());
  // The outer result carries read errors and the inner optional tells whether the file exists, so
  // a missing file is not an error.
  if (!*bytes) return BackgroundItems{};
  return parseBackgroundItems(**bytes);
}

std::expected<void, std::string> updateBackgroundItems(
    const fs::path& root, const std::function<std::expected<void, std::string>(BackgroundItems&)>& change) {
  auto lock = FileLock::acquire(registryLock(root));
  if (!lock) return std::unexpected(lock.error());
  // If the present file cannot be read or parsed, the update stops here: the change does not run
  // and the file is left as it was.
  auto registry = loadBackgroundItems(root);
  if (!registry) return std::unexpected(registry.error());
  // A refused change still keeps what it recorded (a registration awaiting approval).
  auto outcome = change(*registry);
  // A failed save hides the outcome of the change, since the caller must not take an unsaved
  // change as done.
  if (auto saved = writeFileAtomic(backgroundItemsFile(root), serializeBackgroundItems(*registry)); !saved)
    return std::unexpected(saved.error());
  return outcome;
}

std::expected<std::vector<std::string>, std::string> approveBackgroundItems(const fs::path& root,
                                                                           const std::optional<std::string>& label) {
  std::vector<BackgroundItem> approved;
  auto changed = updateBackgroundItems(root, [&](BackgroundItems& r) -> std::expected<void, std::string> {
    for (auto& i : r.items) {
      // A label that matches nothing, or an item not awaiting approval, is skipped without an
      // error, so the result may be an empty list.
      if (label && i.label != *label) continue;
      if (i.status != platform::kAppServiceRequiresApproval) continue;
      i.status = platform::kAppServiceEnabled;
      approved.push_back(i);
    }
    return {};
  });
  if (!changed) return std::unexpected(changed.error());
  std::vector<std::string> labels;
  for (const auto& i : approved) {
    // The approvals are saved before this loop, so the first load failure ends the call while the
    // items keep status 1.
    if (auto loaded = loadJob(root, i, false); !loaded) return std::unexpected(i.label + ": " + loaded.error());
    labels.push_back(i.label);
  }
  return labels;
}

std::unique_ptr<platform::AppService> makeAppService(std::optional<fs::path> executable) {
  return std::make_unique<SimAppService>(std::move(executable));
}

}  // namespace macsim
