// The update feed: the newest published update above the caller's version, and its archive.
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "files.h"
#include "internal.h"

namespace kelvane_cloud {

namespace fs = std::filesystem;

namespace {

// Answers update checks over HTTP and registers the archives they offer. publish_update checks its
// input, writes the archive under state_dir/updates and then records it in the updates table. feed
// reads the rows of one target and arch and offers the highest version above the caller's; archive
// turns the file name in that offer back into the stored file. All of this rests on one version
// type: parse_semver decides which text counts as a version, for the publisher, the caller and the
// stored rows, and compare orders the results.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
};

bool numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// At most 18 digits, so the value stays below 10^18 and stoull cannot overflow. A leading zero is
// refused, but a lone 0 passes.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!numeric(s) || s.size() > 18 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  return std::stoull(std::string(s));
}

std::optional<Semver> parse_semver(std::string_view text) {
  // What follows the first + is build metadata: it must not be empty and is then dropped, so
  // 1.2.0+a and 1.2.0+b compare as equal. It is cut before the dash is sought because metadata may
  // itself contain one.
  std::string_view core = text.substr(0, text.find('+'));
  if (text.find('+') != std::string_view::npos && text.substr(text.find('+') + 1).empty()) return std::nullopt;
  std::string_view pre;
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Semver v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
  }
  while (!pre.empty()) {
    std::size_t dot = pre.find('.');
    std::string_view id = pre.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; })) {
      return std::nullopt;
    }
    if (numeric(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    v.pre.emplace_back(id);
    pre = dot == std::string_view::npos ? std::string_view{} : pre.substr(dot + 1);
    // A trailing dot leaves the loop nothing more to look at, so it is refused here; otherwise
    // 1.0.0-rc. would pass as 1.0.0-rc.
    if (dot != std::string_view::npos && pre.empty()) return std::nullopt;
  }
  return v;
}

// Semantic-version precedence: <0 when a comes first.
int compare(const Semver& a, const Semver& b) {
  auto three = [](const Semver& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(a) != three(b)) return three(a) < three(b) ? -1 : 1;
  // With equal numbers a release outranks its pre-releases: 1.0.0-rc.1 comes before 1.0.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    bool nx = numeric(x), ny = numeric(y);
    // parse_semver refused leading zeros, so the longer number is the larger and equal lengths
    // compare as text: 9 comes before 10. Nothing is converted, so the length has no bound here.
    if (nx && ny) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // The shared identifiers are all equal, so the shorter list comes first: alpha before alpha.1.
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

// A dash is not allowed, which keeps the dashes that join target, arch and version in a file name
// unambiguous.
bool plain_name(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> read_file(const fs::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  std::string data = out.str();
  if (data.size() > limit) return std::nullopt;
  return data;
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The computed length includes the NUL that sodium_bin2base64 writes at the end; it is cut off
  // here.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Reply feed(Ctx& c) {
  const std::string &target = c.params[0], &arch = c.params[1], &current_text = c.params[2];
  auto current = parse_semver(current_text);
  if (!current) bad_request("the current version is not a semantic version");
  auto lease = c.svc.store->read();
  Stmt st(c.svc.store->raw(),
          "SELECT version, notes, pub_date, file_name, signature FROM updates WHERE target = ?1 AND arch = ?2");
  st.text(1, target).text(2, arch);
  std::optional<Semver> best_version;
  Json best;
  while (st.step()) {
    auto v = parse_semver(st.col_text(0));
    // The query sets no order, so the best row is kept as the loop goes. Of two rows with equal
    // precedence the first one read stays.
    if (!v || compare(*v, *current) <= 0 || (best_version && compare(*v, *best_version) <= 0)) continue;
    best_version = v;
    best = Json{{"version", st.col_text(0)},
                {"pub_date", st.col_text(2)},
                {"url", "https://127.0.0.1:" + std::to_string(c.svc.port) + "/api/updates/files/" + st.col_text(3)},
                {"signature", st.col_text(4)}};
    if (auto notes = st.col_opt_text(1)) best["notes"] = *notes;
  }
  if (!best_version) return Reply{204, ""};
  return json_reply(best);
}

Reply archive(Ctx& c) {
  std::string name = c.params[0];
  {
    // The name must belong to a published row before the disk is looked at, so a file in the
    // folder without a row gives 404.
    auto lease = c.svc.store->read();
    Stmt st(c.svc.store->raw(), "SELECT 1 FROM updates WHERE file_name = ?1");
    if (!st.text(1, name).step()) fail(404, "No such update.", "NOT_FOUND");
  }
  fs::path file = c.svc.options.state_dir / "updates" / name;
  std::error_code ec;
  // symlink_status does not follow links, so a symlink in the archive's place is refused.
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) fail(404, "No such update.", "NOT_FOUND");
  Reply r{200, {}, "application/gzip"};
  // The reply carries just the path. send() opens the file later and answers 404 itself if that
  // fails.
  r.file = std::move(file);
  return r;
}

}  // namespace

const std::vector<Route>& update_routes() {
  static const std::vector<Route> routes{
      {"GET", {"updates", ":target", ":arch", "stable", ":version"}, Access::open, feed},
      {"GET", {"updates", "files", ":name"}, Access::open, archive},
  };
  return routes;
}

std::expected<void, std::string> publish_update(const fs::path& state_dir, const PublishedUpdate& u,
                                                std::int64_t now_ms) {
  if (!parse_semver(u.version)) return std::unexpected("not a semantic version: " + u.version);
  if (!plain_name(u.target) || !plain_name(u.arch)) return std::unexpected("target and arch must be plain names");
  auto signature = read_file(u.signature, 4096);
  if (!signature || !signature->starts_with("untrusted comment:")) {
    return std::unexpected("not a minisign signature file: " + u.signature.string());
  }
  auto data = read_file(u.archive, std::size_t{1} << 30);
  if (!data) return std::unexpected("cannot read the archive " + u.archive.string());
  if (auto made = make_private_dir(state_dir / "updates"); !made) return std::unexpected(made.error());
  std::string file_name = u.target + "-" + u.arch + "-" + u.version + ".tar.gz";
  // feed() puts this name into a URL without encoding it, so + becomes _: version 1.0.0+b5 ends in
  // 1.0.0_b5.tar.gz.
  std::replace(file_name.begin(), file_name.end(), '+', '_');
  // The file goes first and the row second: if this write fails, the feed does not offer an
  // archive that is not there.
  if (auto w = write_file_atomic(state_dir / "updates" / file_name, *data, 0644); !w) return std::unexpected(w.error());
  auto store = Store::open(state_dir / "cloud.db");
  if (!store) return std::unexpected(store.error());
  try {
    auto lease = (*store)->lock();
    Stmt((*store)->raw(),
         "INSERT OR REPLACE INTO updates (target, arch, version, notes, pub_date, file_name, signature) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        .text(1, u.target)
        .text(2, u.arch)
        .text(3, u.version)
        .opt_text(4, u.notes)
        .text(5, iso_time(now_ms))
        .text(6, file_name)
        .text(7, base64(*signature))
        .run();
  } catch (const StoreError& e) {
    return std::unexpected(e.what());
  }
  return {};
}

}  // namespace kelvane_cloud
