/*
 * Sends HTTPS requests to one base URL with libcurl and turns the answers into JSON, nothing or an
 * ApiErr. A request function adds the token header and calls `send_auth`, which uses the
 * process-wide client; its `send` borrows a pooled handle, runs the transfer and collects the
 * answer in a `Transfer` filled by the callbacks. An HTTP refusal keeps its status and the token
 * it was sent with, while every other failure has status 0. The handle pool, libcurl's shared
 * caches and the client pointer are guarded by separate mutexes, so requests can run on several
 * threads at once.
 */
#include "cloud/client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "store/log.h"
#include "store/settings.h"

namespace cloud {

namespace {

constexpr std::string_view kTarget = "kelvane_lib::cloud";
// A reply body larger than this is refused rather than held in memory.
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

// libcurl needs its global set-up before any other use. Both ways of building a client call this
// first, and the once flag makes repeated or simultaneous calls harmless.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Status 0 is the mark callers use to tell a missing or unusable answer from an HTTP refusal.
ApiErr network_error(std::string_view description) {
  return ApiErr{fmt::format("network error: {}", description), std::nullopt, 0, std::nullopt};
}

// CR or LF would start a new header line, and NUL would cut the text short where it is passed as a
// C string. The explicit length 3 is needed because a view built from the bare literal would end
// before the NUL.
bool has_forbidden_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Per-transfer state of the callbacks.
struct Transfer {
  Client::BodyMode mode = Client::BodyMode::read;
  long status = 0;                         // of the status line being read
  std::optional<long> final_status;        // set once a final (non-1xx) header block ended
  // Belongs to the header block being read; unset means unknown.
  std::optional<std::uint64_t> content_length;
  bool stopped_after_headers = false;      // discarded on a 2xx status
  // Lets `send` name the real reason, since libcurl reports only a failed write.
  bool too_large = false;
  std::string body;
};

// Folds only ASCII letters, because header names may arrive in either case: "Content-Length: 12"
// matches "content-length:".
bool ascii_iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Header lines arrive with their line ending, and `from_chars` accepts no leading blank, so the
// value must be stripped before it is parsed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl calls this once for each complete header line. Returning anything but the line's length
// makes it abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // One transfer can bring several header blocks, such as "HTTP/1.1 100 Continue" before "HTTP/1.1
  // 200 OK". Each status line clears what the previous block left behind.
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->content_length.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // In "HTTP/1.1 204 No Content" the first space is at index 8, so these three characters are
      // "204".
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t->status);
    }
  } else if (ascii_iequals_prefix(line, "content-length:")) {
    const auto value = trim(line.substr(15));
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Accepted only if the whole value is digits that fit; otherwise the length stays unknown.
    if (ec == std::errc() && end == value.data() + value.size()) t->content_length = length;
  } else if (line == "\r\n" || line == "\n") {
    // An empty line ends a block. Blocks with a 1xx status are passed over because the final one
    // is still to come.
    if (t->status >= 200) {
      t->final_status = t->status;
      // A 2xx whose body is not wanted ends the transfer here, unless there is no body to wait for
      // (then the connection stays reusable).
      if (t->mode == Client::BodyMode::discard_on_2xx && t->status < 300 &&
          !(t->content_length && *t->content_length == 0)) {
        // The zero returned next makes libcurl report a write error; this flag lets `send`
        // recognise it as a success.
        t->stopped_after_headers = true;
        return 0;
      }
    }
  }
  return n;
}

// A body arrives in pieces. The size is tested before each append, so the limit also holds when no
// length was announced.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > kMaxBodyBytes) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// libcurl runs this while it sets up TLS, so these certificates are added to the roots already in
// the store. The store takes its own reference to each one, and `Impl` stays the owner of the
// list.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<std::vector<X509*>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // A root already in the store (a cached store reused) is not an error.
  for (X509* cert : *roots) X509_STORE_add_cert(store, cert);
  // A leftover entry in OpenSSL's per-thread error queue could be taken for a failure of the
  // handshake that follows.
  ERR_clear_error();
  return CURLE_OK;
}

// The caller owns the returned certificates and must free them; `make` hands them to `Impl`, whose
// destructor does so.
std::expected<std::vector<X509*>, std::string> load_roots(const std::filesystem::path& pem) {
  BIO* bio = BIO_new_file(pem.c_str(), "r");
  if (bio == nullptr) return std::unexpected(fmt::format("cannot read root certificate {}: cannot open", pem.string()));
  std::vector<X509*> roots;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) roots.push_back(cert);
  // Running out of certificates is itself reported as an error, so the normal end of the loop
  // leaves an entry to clear.
  ERR_clear_error();
  BIO_free(bio);
  if (roots.empty())
    return std::unexpected(fmt::format("cannot read root certificate {}: no PEM certificate in it", pem.string()));
  return roots;
}

}  // namespace

// Transfers are pooled: each pooled entry is an easy handle driven by a multi handle of its own,
// whose connection cache keeps the connections, so the next request on that entry reuses them; the
// share adds TLS sessions and name lookups across entries. Driving the transfer ourselves lets a
// cancel hook stop it within a poll interval.
struct Client::Impl {
  // The two are created, pooled and released together. The multi handle holds the open
  // connections, so swapping the pairs would lose their reuse.
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by libcurl's own identifier, so name lookups
  // and TLS sessions do not block each other.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];
  // Guards `idle` only and is never held during a transfer.
  std::mutex pool_mutex;
  // Handles not in use. The pool grows to the largest number of requests that ran at the same time
  // and is emptied only by the destructor.
  std::vector<Handle> idle;
  // Transfers read this list through a pointer without a lock, so it must not change once the
  // client is built.
  std::vector<X509*> roots;
  // False for the fallback client: then only a bound given with the request limits its time.
  bool bounded = true;

  // The easy handles go first because libcurl refuses to clean up a share that a handle still
  // uses.
  ~Impl() {
    for (Handle h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    if (share != nullptr) curl_share_cleanup(share);
    for (X509* cert : roots) X509_free(cert);
  }

  // libcurl also says whether it wants shared or exclusive access; a plain mutex treats both as
  // exclusive.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->share_locks[data].unlock(); }

  // The lock functions are installed before any data is shared. `this` is stored in the share, so
  // an `Impl` must stay at its address, which its `unique_ptr` ensures. On failure the
  // half-configured share is left for the owner to release.
  bool set_up_share() {
    share = curl_share_init();
    if (share == nullptr) return false;
    return curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock) == CURLSHE_OK &&
           curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock) == CURLSHE_OK &&
           curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
           curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
  }

  std::optional<Handle> take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        // The most recently returned entry is taken first, as its connection is the likeliest to
        // be still open.
        Handle h = idle.back();
        idle.pop_back();
        // Clears every option of the previous request, including its pointers to buffers that are
        // gone, but keeps connections and caches.
        curl_easy_reset(h.easy);
        return h;
      }
    }
    // Created outside the lock, so a slow set-up does not hold up other requests.
    Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr) {
      if (h.easy != nullptr) curl_easy_cleanup(h.easy);
      if (h.multi != nullptr) curl_multi_cleanup(h.multi);
      return std::nullopt;
    }
    return h;
  }
  void give_back(Handle h) {
    std::lock_guard lock(pool_mutex);
    idle.push_back(h);
  }
};

namespace {

// How often a running transfer looks at its cancel hook.
constexpr int kCancelPollMs = 50;

// Runs the transfer on its multi handle; CURLE_ABORTED_BY_CALLBACK when the hook asked to stop.
CURLcode perform(CURL* easy, CURLM* multi, const std::function<bool()>& cancelled) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    // A transfer's result is delivered only as a message, so the queue is read after every step.
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Asked after the messages are read, so a transfer that has just finished keeps its result
    // even if a cancel arrives at the same moment.
    if (cancelled && cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early when the connection has something to do; the timeout only caps the wait, so a
    // hook is asked at least about every 50 ms.
    curl_multi_poll(multi, nullptr, 0, cancelled ? kCancelPollMs : 1000, nullptr);
  }
  // Done on both the finished and the stopped path, because the easy handle must be detached
  // before it can be added again for the next request.
  curl_multi_remove_handle(multi, easy);
  return result;
}

}  // namespace

Client::Client(Config config, std::unique_ptr<Impl> impl) : config_(std::move(config)), impl_(std::move(impl)) {}
Client::~Client() = default;

// Fails on a refused base URL, an unreadable root file or a share that cannot be set up. Whatever
// was built by then is released with `impl`.
std::expected<std::shared_ptr<Client>, std::string> Client::make(Config config) {
  global_init();
  if (auto problem = settings::cloud_base_url_problem(config.base_url))
    return std::unexpected(fmt::format("invalid base URL: {}", *problem));
  auto impl = std::make_unique<Impl>();
  if (config.extra_root) {
    auto roots = load_roots(*config.extra_root);
    if (!roots) return std::unexpected(roots.error());
    impl->roots = std::move(*roots);
  }
  if (!impl->set_up_share()) return std::unexpected(std::string("cannot set up the HTTP client: share failed"));
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(impl)));
}

// Cannot report failure, so callers always get a client. It keeps the base URL but uses neither
// the extra root nor a total time limit.
std::shared_ptr<Client> Client::fallback(std::string base_url) {
  global_init();
  auto impl = std::make_unique<Impl>();
  impl->bounded = false;
  // A client without a share still works, with no caches shared between entries. Clearing the
  // pointer keeps the destructor from releasing it twice and makes `send` skip the option.
  if (!impl->set_up_share()) {
    if (impl->share != nullptr) curl_share_cleanup(impl->share);
    impl->share = nullptr;
  }
  Config config;
  config.base_url = std::move(base_url);
  return std::shared_ptr<Client>(new Client(std::move(config), std::move(impl)));
}

// Returns a Reply for every final HTTP status, refusals included; an error means there was no
// usable answer. The inputs are checked before a handle is taken, so a refused request opens no
// connection.
std::expected<Reply, ApiErr> Client::send(std::string_view method, std::string_view path, const Headers& headers,
                                          const std::optional<std::string>& json_body, BodyMode mode,
                                          const RequestOptions& options) {
  for (const auto& [name, value] : headers)
    if (has_forbidden_byte(name) || has_forbidden_byte(value)) return std::unexpected(network_error("invalid header value"));
  if (!path.starts_with('/') || has_forbidden_byte(path)) return std::unexpected(network_error("invalid request path"));
  // Checked here too, so the fallback client never sends a token over plain HTTP.
  if (settings::cloud_base_url_problem(config_.base_url))
    return std::unexpected(network_error("the cloud base URL is not an https URL"));

  auto handle = impl_->take();
  if (!handle) return std::unexpected(network_error("cannot start a request"));
  // Returns the handle on every way out. Locals are destroyed in reverse order, so the header list
  // is freed before another thread can take the handle.
  struct Return {
    Impl* impl;
    Impl::Handle h;
    ~Return() { impl->give_back(h); }
  } give_back{impl_.get(), *handle};
  CURL* h = handle->easy;

  const std::string url = config_.base_url + std::string(path);
  Transfer t;
  t.mode = mode;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* list = nullptr;
  struct FreeList {
    // A reference, because each append may assign a new list head and the guard has to free the
    // final one.
    curl_slist*& l;
    ~FreeList() { curl_slist_free_all(l); }
  } free_list{list};
  // A name with nothing after the colon removes libcurl's own header, so a large POST does not
  // wait for a "100 Continue".
  list = curl_slist_append(list, "Expect:");
  if (json_body) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A 3xx comes back to the caller as a status, and the token is not carried on to another
  // address.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from resolving dot segments, so the path goes out exactly as it was built.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Requests run on several threads, where libcurl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to name the host; checking the chain alone would accept a valid
  // certificate of another host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (impl_->share != nullptr) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  if (!impl_->roots.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &impl_->roots);
  }
  // The shorter limit wins: a total of 30000 ms with a bound of 4000 gives 4000. For the unbounded
  // client 0 means no limit, so its bound is taken as it is instead of the minimum.
  long timeout_ms = impl_->bounded ? static_cast<long>(config_.total_timeout.count()) : 0L;
  if (options.bound) {
    const long bound = static_cast<long>(options.bound->count());
    timeout_ms = timeout_ms == 0 ? bound : std::min(timeout_ms, bound);
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(timeout_ms, 0L));
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    const std::string& body = json_body ? *json_body : std::string();
    // The size must be set before the body, because libcurl uses it to decide how much to copy;
    // without it the copy would end at the first NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    const std::string m(method);
    // Replaces only the method name. libcurl copies the string, so `m` may go out of scope before
    // the transfer runs.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (json_body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, json_body->c_str());
    }
  }

  const CURLcode code = perform(h, handle->multi, options.cancelled);
  long connects = 0;
  // Counts newly opened connections; a request on a reused one adds 0.
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0)
    connections_ += static_cast<std::uint64_t>(connects);
  // Options pointing at this frame's buffers must not outlive it on the pooled handle.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // Must come before the test of `code`, which holds a write error after a deliberate stop. The
  // body is empty because none was read.
  if (t.stopped_after_headers && t.final_status) return Reply{static_cast<std::uint16_t>(*t.final_status), {}};
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(network_error("request cancelled"));
    if (t.too_large) return std::unexpected(network_error("reply body too large"));
    // The buffer holds the detailed text when libcurl wrote one; otherwise the general text for
    // the code is used.
    const std::string description = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return std::unexpected(network_error(description));
  }
  if (!t.final_status) return std::unexpected(network_error("no HTTP status in the reply"));
  return Reply{static_cast<std::uint16_t>(*t.final_status), std::move(t.body)};
}

// ---- the process-wide client ----

namespace {
// Guards the pointer only; requests run on their own copy of it.
std::mutex g_client_mutex;
std::shared_ptr<Client> g_client;
}  // namespace

Config config_from(const settings::Settings& s) {
  Config c;
  c.base_url = s.cloud_base_url;
  c.extra_root = s.cloud_root_certificate;
  return c;
}

// Built on first use under the lock, so simultaneous first callers wait and share one client. The
// returned pointer keeps a client alive for a running request even after `configure` has replaced
// it.
std::shared_ptr<Client> client() {
  std::lock_guard lock(g_client_mutex);
  if (!g_client) {
    Config config = config_from(settings::load());
    auto built = Client::make(config);
    if (built) {
      g_client = std::move(*built);
    } else {
      klog::warn(kTarget, "cloud client could not be built ({}); using a default client", built.error());
      g_client = Client::fallback(config.base_url);
    }
  }
  return g_client;
}

// Passing null makes the next `client()` build a new one from the current settings.
void configure(std::shared_ptr<Client> replacement) {
  std::lock_guard lock(g_client_mutex);
  g_client = std::move(replacement);
}

// ---- replies ----

ApiErr error_body(std::uint16_t status, std::string_view body) {
  // The message starts as "HTTP 503", for example, and stays so unless the body is an object with
  // a text `error`. `error` and `code` are read independently, so either may be missing or of the
  // wrong kind.
  ApiErr err{fmt::format("HTTP {}", status), std::nullopt, status, std::nullopt};
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return err;
  if (auto it = doc->find("error"); it != doc->end() && it->is_string()) err.message = it->get<std::string>();
  if (auto it = doc->find("code"); it != doc->end() && it->is_string()) err.code = it->get<std::string>();
  return err;
}

// A body that is not JSON becomes a network error with status 0, although the service did answer
// with a 2xx.
std::expected<json::Value, ApiErr> decode_reply_body(std::string_view body) {
  auto doc = json::parse_strict(body);
  if (!doc) return std::unexpected(network_error(fmt::format("error decoding response body: {}", doc.error())));
  return std::move(*doc);
}

// Encodes byte by byte and leaves only letters, digits, "-", "_" and "~" unchanged. The dot is
// encoded too, so ".." becomes "%2E%2E" and cannot mean the parent level; "é" in UTF-8 becomes
// "%C3%A9".
std::string path_segment(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then the low half: "/" is 0x2F and gives "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// ---- request functions ----

namespace {

Headers auth_headers(std::string_view token) { return {{"Authorization", "Bearer " + std::string(token)}}; }

// The single point where a non-2xx status turns into an error. Refusals keep their body in both
// modes, so `error_body` can read it even when a 2xx body would be discarded.
std::expected<Reply, ApiErr> send_auth(std::string_view method, std::string_view path, std::string_view token,
                                       Headers headers, const std::optional<std::string>& body,
                                       Client::BodyMode mode, const RequestOptions& options) {
  auto reply = client()->send(method, path, headers, body, mode, options);
  if (!reply) return reply;
  if (reply->status < 200 || reply->status > 299) {
    ApiErr err = error_body(reply->status, reply->body);
    // Records which token was refused, so the error can be matched with the session it concerns.
    // Errors without an HTTP answer carry none.
    err.sent_token = std::string(token);
    return std::unexpected(std::move(err));
  }
  return reply;
}

std::expected<json::Value, ApiErr> json_of(std::expected<Reply, ApiErr> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_reply_body(reply->body);
}

// For requests whose success says everything; the reply body is not looked at.
std::expected<void, ApiErr> done_of(std::expected<Reply, ApiErr> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace

std::expected<json::Value, ApiErr> get_auth(std::string_view path, std::string_view token,
                                            const RequestOptions& options) {
  return json_of(send_auth("GET", path, token, auth_headers(token), std::nullopt, Client::BodyMode::read, options));
}

// Like `get_auth`, with the device id sent as a header.
std::expected<json::Value, ApiErr> get_auth_dev(std::string_view path, std::string_view token,
                                                std::string_view device_id, const RequestOptions& options) {
  Headers headers = auth_headers(token);
  headers.emplace_back("X-Kelvane-Device-Id", std::string(device_id));
  return json_of(send_auth("GET", path, token, std::move(headers), std::nullopt, Client::BodyMode::read, options));
}

// Returns as soon as a 2xx status is known, so callers learn nothing from the body;
// `post_auth_json` is for those who need it.
std::expected<void, ApiErr> post_auth(std::string_view path, std::string_view token, const json::Value& body,
                                      const RequestOptions& options) {
  return done_of(send_auth("POST", path, token, auth_headers(token), json::dump_compact(body),
                           Client::BodyMode::discard_on_2xx, options));
}

std::expected<json::Value, ApiErr> post_auth_json(std::string_view path, std::string_view token,
                                                  const json::Value& body, const RequestOptions& options) {
  return json_of(send_auth("POST", path, token, auth_headers(token), json::dump_compact(body),
                           Client::BodyMode::read, options));
}

// The device id travels as a header here; a caller that also needs it in the body has to put it
// there.
std::expected<json::Value, ApiErr> post_auth_dev(std::string_view path, std::string_view token,
                                                 std::string_view device_id, const json::Value& body,
                                                 const RequestOptions& options) {
  Headers headers = auth_headers(token);
  headers.emplace_back("X-Kelvane-Device-Id", std::string(device_id));
  return json_of(send_auth("POST", path, token, std::move(headers), json::dump_compact(body),
                           Client::BodyMode::read, options));
}

// Sends no body and, like `post_auth`, does not wait for that of a 2xx reply.
std::expected<void, ApiErr> delete_auth(std::string_view path, std::string_view token,
                                        const RequestOptions& options) {
  return done_of(
      send_auth("DELETE", path, token, auth_headers(token), std::nullopt, Client::BodyMode::discard_on_2xx, options));
}

}  // namespace cloud
