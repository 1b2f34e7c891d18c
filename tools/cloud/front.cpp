#include "front.h"

#include "clients.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace kelvane_cloud {

namespace {

std::int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::int64_t deadline_ms) {
  for (;;) {
    std::int64_t left = deadline_ms - mono_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, INT_MAX)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
    n -= 3;  // ".", ".." and the directory's own descriptor
  }
  return std::max(n, 0);
}

char listen_tags[2], wake_tag;

// What the event thread sends or drops of one connection before it turns to the others.
constexpr std::size_t kTurnBytes = 256 * 1024;
// Connections accepted before the event thread turns to the others' events again.
constexpr int kAcceptsPerTurn = 64;
// A file reply is read and sent a TLS record at a time: what a slow reader holds of the service.
constexpr std::size_t kFilePiece = 16 * 1024;

}  // namespace

namespace {

// What the processor reads at most of a request line and of one header line.
constexpr std::size_t kMaxTarget = CPPHTTPLIB_REQUEST_URI_MAX_LENGTH;
constexpr std::size_t kMaxHeaderLine = CPPHTTPLIB_HEADER_MAX_LENGTH;

bool is_control(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) == 0 && std::string_view("!#$%&'*+-.^_`|~").find(ch) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::expected<RequestHead, int> read_head(std::string_view text) {
  RequestHead head;
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::unexpected(400);
  std::string_view line = text.substr(0, eol);
  for (char ch : line) {
    if (is_control(static_cast<unsigned char>(ch))) return std::unexpected(400);
  }
  std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos ||
      line.find(' ', sp2 + 1) != std::string_view::npos) {
    return std::unexpected(400);
  }
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (!is_token(head.method) || head.target.empty() || (head.version != "HTTP/1.1" && head.version != "HTTP/1.0")) {
    return std::unexpected(400);
  }
  // The processor counts the whole request line, its CRLF included (frame_head writes it as read).
  if (line.size() + 2 >= kMaxTarget) return std::unexpected(414);
  int ranges = 0;
  for (std::size_t from = eol + 2; from < text.size();) {
    std::size_t to = text.find("\r\n", from);
    if (to == std::string_view::npos) return std::unexpected(400);
    line = text.substr(from, to - from);
    from = to + 2;
    if (line.size() + 2 >= kMaxHeaderLine) return std::unexpected(431);
    for (char ch : line) {
      if (ch != '\t' && is_control(static_cast<unsigned char>(ch))) return std::unexpected(400);
    }
    // A folded line, or blanks before the colon, are smuggling's tools: the name is a token and
    // nothing else.
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return std::unexpected(400);
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    // The line the processor reads is the one frame_head writes: "name: value" with each "%" of
    // the value written as "%25", so a value of percent signs grows threefold on its way there.
    const auto percents = static_cast<std::size_t>(std::count(value.begin(), value.end(), '%'));
    if (name.size() + 2 + value.size() + 2 * percents + 2 >= kMaxHeaderLine) return std::unexpected(431);
    if (iequals(name, "content-length")) {
      std::size_t n = 0;
      if (value.empty() || value.size() > 18) return std::unexpected(value.empty() ? 400 : 413);
      for (char ch : value) {
        if (ch < '0' || ch > '9') return std::unexpected(400);
        n = n * 10 + static_cast<std::size_t>(ch - '0');
      }
      if (head.length && *head.length != n) return std::unexpected(400);
      head.length = n;
    } else if (iequals(name, "transfer-encoding")) {
      if (!iequals(value, "chunked") || head.chunked) return std::unexpected(501);
      head.chunked = true;
    } else if (iequals(name, "expect")) {
      if (!iequals(value, "100-continue")) return std::unexpected(417);
      head.expects = true;
    } else if (iequals(name, "content-encoding")) {
      if (!iequals(value, "identity")) return std::unexpected(415);
    } else if (iequals(name, "range")) {
      // Files take one range, which the front answers itself; a list of them, or two headers,
      // ask for the whole file.
      if (++ranges == 1) head.range = value;
      else head.range.reset();
    } else if (iequals(name, "remote_addr") || iequals(name, "remote_port") || iequals(name, "local_addr") ||
               iequals(name, "local_port")) {
      return std::unexpected(400);  // the processor's own names for the connection's ends
    } else if (!value.empty()) {  // the processor drops a header without a value
      head.fields.emplace_back(name, value);
    }
  }
  if (head.chunked && head.length) return std::unexpected(400);
  return head;
}

std::string frame_head(const RequestHead& head, std::optional<std::size_t> body_length) {
  std::string out;
  out.append(head.method).append(" ").append(head.target).append(" ").append(head.version).append("\r\n");
  // The processor percent-decodes header values: a "%" goes to it encoded, so that it reads the
  // value the front read, never "%0d%0a" as a line break inside a value.
  for (const auto& [name, value] : head.fields) {
    out.append(name).append(": ");
    for (char ch : value) {
      if (ch == '%') out.append("%25");
      else out.push_back(ch);
    }
    out.append("\r\n");
  }
  if (body_length) out.append("Content-Length: ").append(std::to_string(*body_length)).append("\r\n");
  out.append("\r\n");
  return out;
}

struct Front::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string client;        // its client key (clients.h)
  std::uint64_t serial = 0;  // its place in the order of accepting
  Stage stage = Stage::handshake;
  std::int64_t deadline = 0;  // the stage's
  std::int64_t since = 0;     // when it began to wait without a request in progress
  std::int64_t age_key = 0;   // its place among the idle (add_timer)
  bool heard = false;         // the client has sent something
  bool handshaking = false;   // its TLS handshake has begun and is not done (Client::handshaking)
  bool waiting_turn = false;  // its ClientHello waits for the client's turn (Client::waiting)
  bool answered = false;      // a request was answered on it
  bool started = false;       // bytes of the next request have come
  std::string in;             // bytes received and not yet framed

  // The request being framed.
  enum class Phase { head, length, chunk_line, chunk_data, chunk_end, trailer } phase = Phase::head;
  std::string head;    // the head the processor reads (read_head, frame_head), without its empty line
  std::string method;  // the request's method
  std::string range;   // the one Range of a request for a file, or empty
  std::string body;    // decoded
  std::size_t left = 0;   // bytes of the body or of the chunk still to come
  std::size_t cap = 0;    // the route's body limit
  std::size_t trailer = 0;
  bool framed_body = false;    // the request announced a body
  bool continue_due = false;   // "100 Continue" to send before the body comes
  int refusal = 0;

  // A file reply: the front writes its head and the file; what the processor writes is dropped.
  bool own_reply = false;
  int file = -1;
  std::uint64_t file_at = 0, file_left = 0;
  std::string out;  // the head, then each piece of the file, until written whole
  std::size_t out_at = 0;
  bool close_after = false;
  bool small_send_buffer = false;  // its socket's send buffer is file_send_buffer
  std::uint64_t taken_mark = 0;    // what the reader had taken when the window began
  std::int64_t window_start = 0;

  // A request its handler put aside (Front::hold), kept until the request is answered.
  std::shared_ptr<Held> hold;
  bool holding = false;  // put aside in this turn: what the processor writes is dropped
  bool resumed = false;  // this turn processes again a request put aside before

  void reset_request() {
    phase = Phase::head;
    head.clear();
    method.clear();
    range.clear();
    body.clear();
    left = cap = trailer = 0;
    framed_body = continue_due = false;
    refusal = 0;
  }
  void end_file() {
    if (file >= 0) ::close(file);
    file = -1;
    file_at = file_left = 0;
    std::string().swap(out);
    out_at = 0;
    own_reply = false;
  }
  ~Conn() { end_file(); }
};

namespace {

// The connection whose request this worker is processing.
thread_local Front::Conn* serving = nullptr;

enum class Want { nothing, read, write, closed };

// The request processor's view of a connection: reads come from the framed request (nothing is
// ever read from the socket there, so a slow client cannot hold the worker); writes go straight
// out, each within the deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Front::Conn& c, std::string_view head, std::string_view body, std::int64_t io_ms)
      : c_(c), parts_{head, body}, io_ms_(io_ms) {}

  bool is_readable() const override { return !parts_[0].empty() || !parts_[1].empty(); }
  bool is_writable() const override {
    return c_.own_reply || c_.holding || wait_ready(c_.fd, POLLOUT, mono_ms() + io_ms_);
  }

  ssize_t read(char* ptr, size_t size) override {
    for (std::string_view& part : parts_) {
      if (part.empty()) continue;
      std::size_t n = std::min(size, part.size());
      std::memcpy(ptr, part.data(), n);
      part.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    return 0;
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The front writes this reply itself, or the request was put aside and is answered later.
    if (c_.own_reply || c_.holding) return static_cast<ssize_t>(size);
    std::size_t done = 0;
    std::int64_t deadline = mono_ms() + io_ms_;
    while (done < size) {
      ERR_clear_error();
      int r = SSL_write(c_.ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
      if (r > 0) {
        done += static_cast<std::size_t>(r);
        continue;
      }
      int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_WANT_WRITE && wait_ready(c_.fd, POLLOUT, deadline)) continue;
      if (e == SSL_ERROR_WANT_READ && wait_ready(c_.fd, POLLIN, deadline)) continue;
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  // The processor refuses descriptors at or above FD_SETSIZE (it was built for select()); this
  // stream never waits through it, so it names a low one.
  socket_t socket() const override { return std::min(c_.fd, FD_SETSIZE - 1); }

 private:
  void address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int r = peer ? ::getpeername(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(c_.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  Front::Conn& c_;
  std::string_view parts_[2];
  std::int64_t io_ms_;
};

struct Refusal {
  int status;
  const char* reason;
  const char* message;
  const char* code;
};

constexpr Refusal kRefusals[] = {
    {400, "Bad Request", "The request is not valid HTTP.", "BAD_REQUEST"},
    {413, "Payload Too Large", "The request body is larger than this route accepts.", "PAYLOAD_TOO_LARGE"},
    {415, "Unsupported Media Type", "Encoded request bodies are not accepted.", "UNSUPPORTED_MEDIA_TYPE"},
    {414, "URI Too Long", "The request target is too long.", "URI_TOO_LONG"},
    {417, "Expectation Failed", "Only the expectation 100-continue is understood.", "EXPECTATION_FAILED"},
    {431, "Request Header Fields Too Large", "The request headers are too large.", "HEADERS_TOO_LARGE"},
    {501, "Not Implemented", "Only the chunked transfer coding is understood.", "NOT_IMPLEMENTED"},
};

std::string refusal_text(int status) {
  const Refusal* r = &kRefusals[0];
  for (const Refusal& k : kRefusals) {
    if (k.status == status) r = &k;
  }
  std::string body = std::string("{\"error\":\"") + r->message + "\",\"code\":\"" + r->code + "\"}";
  return "HTTP/1.1 " + std::to_string(r->status) + " " + r->reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

Front::Front(FrontLimits limits) : limits_(std::move(limits)) {
  // What a handler throws (out of memory, a fault) is a bare 500: its text goes to the log, never
  // into the reply, where the processor would otherwise put it in a header.
  set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    std::fprintf(stderr, "kelvane-cloud: %s %s failed: %s\n", req.method.c_str(),
                 req.target.substr(0, req.target.find('?')).c_str(), what.c_str());
    res = httplib::Response{};
    res.status = 500;
    res.set_content(R"({"error":"The service could not complete the request.","code":"INTERNAL"})",
                    "application/json");
  });
}

Front::~Front() {
  shutdown();
  if (ctx_) SSL_CTX_free(ctx_);
}

std::expected<void, std::string> Front::load_certificate(const std::filesystem::path& certificate,
                                                         const std::filesystem::path& key) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) return std::unexpected("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // Idle connections give their read and write buffers back.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  if (SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    ERR_clear_error();
    return std::unexpected("cannot load the server certificate");
  }
  return {};
}

namespace {

// A listening socket on one loopback address; EADDRNOTAVAIL and EAFNOSUPPORT come back as such
// (no IPv6 on this machine).
std::expected<int, int> listen_on(bool v6, int port) {
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  // Address reuse lets a restart bind while old connections linger in TIME_WAIT; it never lets
  // two listeners share the port (no SO_REUSEPORT).
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  int r;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    addr.sin6_addr = in6addr_loopback;
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (r != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(err);
  }
  return fd;
}

int bound_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace

std::expected<int, std::string> Front::bind(int port) {
  auto refused = [&](const char* host, int p, int err) -> std::string {
    std::string where = std::string(host) + ":" + std::to_string(p);
    if (err == EADDRINUSE) return where + " is already in use by another program";
    return "cannot listen on " + where + ": " + std::strerror(err);
  };
  // With port 0 the IPv4 port is chosen first; if another program holds it on [::1], another one.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto v4 = listen_on(false, port);
    if (!v4) return std::unexpected(refused("127.0.0.1", port, v4.error()));
    int chosen = bound_port(*v4);
    auto v6 = listen_on(true, chosen);
    if (v6) {
      listen_fds_ = {*v4, *v6};
      return chosen;
    }
    if (v6.error() == EADDRNOTAVAIL || v6.error() == EAFNOSUPPORT) {
      listen_fds_ = {*v4};
      return chosen;
    }
    ::close(*v4);
    if (port != 0 || v6.error() != EADDRINUSE) return std::unexpected(refused("[::1]", chosen, v6.error()));
  }
  return std::unexpected(std::string("no port is free on both 127.0.0.1 and [::1]"));
}

void Front::start() {
  // Every connection is a descriptor: the soft limit goes up to what the cap needs, as far as the
  // hard limit lets it, and the cap comes down to what the limit allows beside what is open now.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  const rlim_t wanted = static_cast<rlim_t>(limits_.max_connections) + limits_.reserved_descriptors +
                        static_cast<rlim_t>(open_descriptors());
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  max_connections_ = limits_.max_connections;
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    long room = static_cast<long>(lim.rlim_cur) - limits_.reserved_descriptors - open_descriptors();
    max_connections_ = static_cast<int>(std::clamp<long>(room, 16, limits_.max_connections));
    std::fprintf(stderr, "kelvane-cloud: the open-file limit is %lu: at most %d connections\n",
                 static_cast<unsigned long>(lim.rlim_cur), max_connections_);
  }

  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
    ev.events = EPOLLIN;
    ev.data.ptr = &listen_tags[i];
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fds_[i], &ev);
  }
  ev.events = EPOLLIN;
  ev.data.ptr = &wake_tag;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // Content providers stop when the server's socket is gone; this socket stands for it.
  svr_sock_ = listen_fds_.front();
  started_ = true;
  events_ = std::thread([this] { event_loop(); });
  ::pthread_setname_np(events_.native_handle(), "cloud-events");
  for (int i = 0; i < std::max(1, limits_.workers); ++i) workers_.emplace_back([this] { worker_loop(); });
}

void Front::shutdown() {
  if (!started_ || stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  wake();
  events_.join();
  {
    std::lock_guard lock(queue_mutex_);
    queue_closed_ = true;
  }
  queue_ready_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
  // Parked by a worker after the event thread had closed the others.
  close_parked();
  for (int fd : listen_fds_) ::close(fd);
  ::close(epoll_fd_);
  ::close(wake_fd_);
}

void Front::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Front::add_timer(Conn* c, std::int64_t deadline_ms) {
  c->deadline = deadline_ms;
  timers_.insert({deadline_ms, c->serial, c});
  if (c->stage == Stage::handshake || c->stage == Stage::idle || c->stage == Stage::draining) {
    // Connections whose client never sent a byte, and refused ones, give way before those of a
    // client that is handshaking or has been answered, each kind the oldest first: a flood of
    // silent connections makes room among its own kind.
    constexpr std::int64_t kAfterTheSilent = std::int64_t{1} << 52;
    bool spoke = c->stage == Stage::idle || (c->stage == Stage::handshake && c->heard);
    c->age_key = c->since + (spoke ? kAfterTheSilent : 0);
    idle_.insert({c->age_key, c->serial, c});
    clients_[c->client].idle.insert({c->age_key, c->serial, c});
  }
}

void Front::drop_timer(Conn* c) {
  if (timers_.erase({c->deadline, c->serial, c}) == 0) return;
  if (idle_.erase({c->age_key, c->serial, c}) == 0) return;
  auto it = clients_.find(c->client);
  if (it != clients_.end()) it->second.idle.erase({c->age_key, c->serial, c});
}

void Front::pause_accepting(bool paused) {
  for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
    epoll_event ev{};
    ev.events = paused ? 0u : static_cast<std::uint32_t>(EPOLLIN);
    ev.data.ptr = &listen_tags[i];
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fds_[i], &ev);
  }
}

void Front::event_loop() {
  epoll_event events[256];
  while (!stopping_) {
    int timeout = 1000;
    {
      std::lock_guard lock(timers_mutex_);
      std::int64_t now = mono_ms();
      if (!timers_.empty()) {
        timeout = static_cast<int>(std::clamp<std::int64_t>(std::get<0>(*timers_.begin()) - now + 1, 0, 1000));
      }
      if (accept_paused_until_ > 0) {
        timeout = std::min(timeout, static_cast<int>(std::clamp<std::int64_t>(accept_paused_until_ - now, 0, 1000)));
      }
      if (!turns_.empty()) {
        timeout = std::min(timeout, static_cast<int>(std::clamp<std::int64_t>(turns_.begin()->first - now, 0, 1000)));
      }
      sleeping_until_ = now + timeout;
    }
    int n = ::epoll_wait(epoll_fd_, events, 256, timeout);
    std::vector<int> acceptable;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listen_tags[0] || tag == &listen_tags[1]) {
        acceptable.push_back(listen_fds_[static_cast<char*>(tag) - listen_tags]);
      } else if (tag == &wake_tag) {
        std::uint64_t count;
        [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
      } else {
        auto* c = static_cast<Conn*>(tag);
        {
          std::lock_guard lock(timers_mutex_);
          drop_timer(c);
        }
        if ((events[i].events & EPOLLERR) != 0) {
          close_conn(c);
          continue;
        }
        // Handshakes, file replies and refused connections are the event thread's: none of them
        // waits for a worker. A request goes to the workers.
        try {
          switch (c->stage) {
            case Stage::handshake:
              if (c->handshaking || begin_handshake(c)) handshake(c);
              break;
            case Stage::sending:
              if (send_file_part(c, kTurnBytes) == Sent::done) {
                if (c->close_after) close_conn(c);
                else if (next_request(c) || SSL_has_pending(c->ssl)) queue_work(c);
                else park(c, c->deadline, false);
              }
              break;
            case Stage::draining:
              drain(c);
              break;
            default:
              queue_work(c);
          }
        } catch (...) {
          ERR_clear_error();
          close_conn(c);
        }
      }
    }
    // Accepting comes after the batch: it may close parked connections to make room, and none of
    // them then has an event left in this batch.
    for (int fd : acceptable) accept_all(fd);
    if (accept_paused_until_ > 0 && mono_ms() >= accept_paused_until_) {
      accept_paused_until_ = 0;
      pause_accepting(false);
    }
    take_turns();
    if (std::int64_t now = mono_ms(); now - swept_at_ >= 1000) {
      // Clients that hold nothing are kept only until their handshake bucket is full again.
      swept_at_ = now;
      std::lock_guard lock(timers_mutex_);
      for (auto it = clients_.begin(); it != clients_.end();) forget_if_unused(it++, now);
    }
    // Connections past their phase's deadline; a request put aside is taken up again.
    std::vector<std::pair<Conn*, std::shared_ptr<Held>>> expired;
    {
      std::lock_guard lock(timers_mutex_);
      std::int64_t now = mono_ms();
      while (!timers_.empty() && std::get<0>(*timers_.begin()) <= now) {
        Conn* c = std::get<2>(*timers_.begin());
        drop_timer(c);
        expired.emplace_back(c, c->stage == Stage::queued ? c->hold : nullptr);
      }
    }
    for (const auto& [c, hold] : expired) {
      if (hold) {
        hold->resume();
      } else if (c->stage == Stage::sending && reader_keeps_up(c, mono_ms())) {
        // A file's reader that took enough over its window, though the socket never had room
        // enough to be writable again: it goes on with the next window.
        park(c, c->window_start + limits_.request_timeout_ms, true);
      } else {
        close_conn(c);
      }
    }
  }
  close_parked();
}

void Front::close_parked() {
  std::vector<std::pair<Conn*, std::shared_ptr<Held>>> parked;
  {
    std::lock_guard lock(timers_mutex_);
    for (const auto& [deadline, serial, c] : timers_) parked.emplace_back(c, c->stage == Stage::queued ? c->hold : nullptr);
    for (const auto& [c, hold] : parked) drop_timer(c);
  }
  for (const auto& [c, hold] : parked) {
    // A request put aside is closed by whoever takes it from its hold first.
    if (Conn* mine = hold ? hold->take() : c) close_conn(mine);
  }
}

void Front::queue_work(Conn* c) {
  c->stage = Stage::queued;
  {
    std::lock_guard lock(queue_mutex_);
    // A request put aside may be resumed after the workers have ended.
    if (!queue_closed_) {
      queue_.push_back(c);
      c = nullptr;
    }
  }
  if (c) close_conn(c);
  else queue_ready_.notify_one();
}

std::shared_ptr<Front::Held> Front::hold(std::int64_t wait_ms) {
  Conn* c = serving;
  if (!c) return nullptr;
  auto h = std::make_shared<Held>();
  h->deadline_ = mono_ms() + std::max<std::int64_t>(wait_ms, 0);
  c->hold = h;
  c->holding = true;
  return h;
}

void Front::unhold() {
  if (Conn* c = serving; c && c->holding) {
    c->holding = false;
    c->hold.reset();
  }
}

bool Front::holding() { return serving && serving->holding; }

std::shared_ptr<Front::Held> Front::held() {
  Conn* c = serving;
  return c && c->resumed ? c->hold : nullptr;
}

Front::Conn* Front::Held::take() {
  std::lock_guard lock(mutex_);
  front_ = nullptr;
  return std::exchange(conn_, nullptr);
}

void Front::Held::resume() {
  Front* front = nullptr;
  Conn* c = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!conn_) {
      woken_ = true;  // not set aside yet: its worker processes it again at once
      return;
    }
    front = std::exchange(front_, nullptr);
    c = std::exchange(conn_, nullptr);
  }
  front->resume_held(c);
}

bool Front::set_aside(Conn* c) {
  c->holding = false;
  c->resumed = true;
  if (stopping_) {
    close_conn(c);
    return true;
  }
  std::shared_ptr<Held> h = c->hold;
  bool earlier = false;
  {
    std::lock_guard hold_lock(h->mutex_);
    if (h->woken_) return false;
    // A request in progress: it never gives way to a new connection, and holds no worker.
    c->stage = Stage::queued;
    h->front_ = this;
    h->conn_ = c;
    std::lock_guard lock(timers_mutex_);
    add_timer(c, h->deadline_);
    if (h->deadline_ < sleeping_until_) {
      sleeping_until_ = h->deadline_;
      earlier = true;
    }
  }
  if (earlier) wake();
  return true;
}

void Front::resume_held(Conn* c) {
  {
    std::lock_guard lock(timers_mutex_);
    drop_timer(c);
  }
  if (stopping_) close_conn(c);
  else queue_work(c);
}

Front::Client& Front::client_entry(const std::string& key, std::int64_t now) {
  Client& client = clients_[key];
  const double burst = std::max(limits_.handshake_burst, 1);
  if (client.refilled_at == 0) {
    client.tokens = burst;
  } else if (now > client.refilled_at) {
    client.tokens = std::min(burst, client.tokens + static_cast<double>(now - client.refilled_at) *
                                                        std::max(limits_.handshakes_per_s, 1) / 1000.0);
  }
  client.refilled_at = std::max(client.refilled_at, now);
  return client;
}

void Front::forget_if_unused(Clients::iterator it, std::int64_t now) {
  Client& client = it->second;
  if (client.open > 0 || !client.idle.empty() || !client.waiting.empty() || client.handshaking > 0) return;
  // A client that closes each connection after its ClientHello keeps its spent bucket.
  const double refill = static_cast<double>(now - client.refilled_at) * std::max(limits_.handshakes_per_s, 1) / 1000.0;
  if (client.refilled_at != 0 && client.tokens + refill < std::max(limits_.handshake_burst, 1)) return;
  if (client.turn_at != 0) turns_.erase({client.turn_at, it->first});
  clients_.erase(it);
}

void Front::schedule_turn(const std::string& key, Client& client, std::int64_t at) {
  if (client.turn_at != 0 && client.turn_at <= at) return;
  if (client.turn_at != 0) turns_.erase({client.turn_at, key});
  client.turn_at = at;
  turns_.insert({at, key});
}

namespace {

// Milliseconds until a bucket holding `tokens` holds one.
std::int64_t ms_to_token(double tokens, int per_s) {
  if (tokens >= 1) return 0;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - tokens) * 1000.0 / std::max(per_s, 1))));
}

}  // namespace

bool Front::begin_handshake(Conn* c) {
  std::lock_guard lock(timers_mutex_);
  std::int64_t now = mono_ms();
  Client& client = client_entry(c->client, now);
  if (client.waiting.empty() && client.handshaking < limits_.handshakes_in_flight && client.tokens >= 1) {
    client.tokens -= 1;
    ++client.handshaking;
    c->handshaking = true;
    return true;
  }
  // Its ClientHello stays in the socket, unread and unanswered, until the client's turn; the
  // connection keeps its deadline and may still give way to a new one.
  c->heard = true;
  c->waiting_turn = true;
  client.waiting.push_back(c);
  add_timer(c, c->deadline);
  // With every slot taken, the end of a handshake makes the turn.
  if (client.handshaking < limits_.handshakes_in_flight) {
    schedule_turn(c->client, client, now + ms_to_token(client.tokens, limits_.handshakes_per_s));
  }
  return false;
}

void Front::end_handshake(Conn* c, Client& client, std::int64_t now) {
  if (!c->handshaking) return;
  c->handshaking = false;
  --client.handshaking;
  if (!client.waiting.empty()) schedule_turn(c->client, client, now);
}

void Front::take_turns() {
  std::vector<Conn*> ready;
  {
    std::lock_guard lock(timers_mutex_);
    std::int64_t now = mono_ms();
    while (!turns_.empty() && turns_.begin()->first <= now) {
      std::string key = turns_.begin()->second;
      turns_.erase(turns_.begin());
      if (!clients_.contains(key)) continue;
      Client& client = client_entry(key, now);
      client.turn_at = 0;
      while (!client.waiting.empty() && client.handshaking < limits_.handshakes_in_flight && client.tokens >= 1) {
        Conn* w = client.waiting.front();
        client.waiting.pop_front();
        w->waiting_turn = false;
        drop_timer(w);
        client.tokens -= 1;
        ++client.handshaking;
        w->handshaking = true;
        ready.push_back(w);
      }
      if (!client.waiting.empty() && client.handshaking < limits_.handshakes_in_flight) {
        schedule_turn(key, client, now + ms_to_token(client.tokens, limits_.handshakes_per_s));
      }
    }
  }
  for (Conn* w : ready) {
    try {
      handshake(w);
    } catch (...) {
      ERR_clear_error();
      close_conn(w);
    }
  }
}

void Front::handshake(Conn* c) {
  c->heard = true;
  ERR_clear_error();
  int r = SSL_accept(c->ssl);
  if (r == 1) {
    {
      std::lock_guard lock(timers_mutex_);
      if (auto it = clients_.find(c->client); it != clients_.end()) end_handshake(c, it->second, mono_ms());
    }
    // Waiting for the first request, still by the deadline counted from accepting; bytes already
    // in the socket after the handshake are a request in progress.
    c->stage = Stage::idle;
    char byte;
    if (SSL_has_pending(c->ssl) || ::recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) queue_work(c);
    else park(c, c->deadline, false);
    return;
  }
  int e = SSL_get_error(c->ssl, r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    park(c, c->deadline, e == SSL_ERROR_WANT_WRITE);
  } else {
    ERR_clear_error();
    close_conn(c);
  }
}

void Front::drain(Conn* c) {
  char buf[16384];
  // A client that floods is read a turn at a time, and cut at the deadline.
  for (std::size_t taken = 0; taken < kTurnBytes;) {
    ERR_clear_error();
    int r = SSL_read(c->ssl, buf, sizeof buf);
    if (r > 0) {
      taken += static_cast<std::size_t>(r);
      continue;
    }
    if (SSL_get_error(c->ssl, r) == SSL_ERROR_WANT_READ) {
      park(c, c->deadline, false);
    } else {
      ERR_clear_error();
      close_conn(c);
    }
    return;
  }
  if (mono_ms() < c->deadline) park(c, c->deadline, false);
  else close_conn(c);
}

namespace {

// The bytes of a connection the client has taken: what went into the socket less what waits there
// unsent or unacknowledged (`queued`).
std::uint64_t taken_by_reader(SSL* ssl, int fd, std::uint64_t& queued) {
  int outq = 0;
  if (::ioctl(fd, SIOCOUTQ, &outq) != 0) outq = 0;
  queued = static_cast<std::uint64_t>(std::max(outq, 0));
  std::uint64_t written = BIO_number_written(SSL_get_wbio(ssl));
  return written > queued ? written - queued : 0;
}

}  // namespace

void Front::start_file_reply(Conn* c) {
  if (!c->small_send_buffer) {
    // Without it the kernel grows the buffer of a slow reader's socket up to its maximum (MiBs).
    ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &limits_.file_send_buffer, sizeof limits_.file_send_buffer);
    c->small_send_buffer = true;
  }
  std::uint64_t queued = 0;
  c->taken_mark = taken_by_reader(c->ssl, c->fd, queued);
  c->window_start = mono_ms();
}

bool Front::reader_keeps_up(Conn* c, std::int64_t now) {
  std::uint64_t queued = 0;
  std::uint64_t taken = taken_by_reader(c->ssl, c->fd, queued);
  // What the reader acknowledges lags what it reads by what its own receive buffer gave up in the
  // window, so a window asks for half the least: a reader that reads the least a second is
  // never cut, one that reads half of it is.
  const std::uint64_t needed =
      limits_.file_min_bytes_per_s * static_cast<std::uint64_t>(limits_.request_timeout_ms) / 2000;
  // Enough for a whole window, or everything the service had given it: the next window begins.
  if (taken - std::min(taken, c->taken_mark) >= needed || queued == 0) {
    c->taken_mark = taken;
    c->window_start = now;
  }
  return now < c->window_start + limits_.request_timeout_ms;
}

Front::Sent Front::send_file_part(Conn* c, std::size_t budget) {
  if (!reader_keeps_up(c, mono_ms())) {
    close_conn(c);
    return Sent::closed;
  }
  for (std::size_t sent = 0;;) {
    if (c->out_at == c->out.size()) {
      if (c->file_left == 0) {
        c->end_file();
        return Sent::done;
      }
      if (sent >= budget) {
        // Another turn: the socket takes more at once, but others have their share first.
        park(c, c->window_start + limits_.request_timeout_ms, true);
        return Sent::parked;
      }
      c->out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(c->file_left, kFilePiece)));
      ssize_t n = ::pread(c->file, c->out.data(), c->out.size(), static_cast<off_t>(c->file_at));
      if (n <= 0) {  // the file shrank under the reply: its length can no longer be kept
        close_conn(c);
        return Sent::closed;
      }
      c->out.resize(static_cast<std::size_t>(n));
      c->out_at = 0;
      c->file_at += static_cast<std::uint64_t>(n);
      c->file_left -= static_cast<std::uint64_t>(n);
    }
    ERR_clear_error();
    int r = SSL_write(c->ssl, c->out.data() + c->out_at, static_cast<int>(c->out.size() - c->out_at));
    if (r > 0) {
      c->out_at += static_cast<std::size_t>(r);
      sent += static_cast<std::size_t>(r);
      continue;
    }
    int e = SSL_get_error(c->ssl, r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
      // The same bytes are offered again when the socket takes them; the reader is measured by
      // what it takes, at the latest when its window ends.
      park(c, c->window_start + limits_.request_timeout_ms, e == SSL_ERROR_WANT_WRITE);
      return Sent::parked;
    }
    ERR_clear_error();
    close_conn(c);
    return Sent::closed;
  }
}

bool Front::next_request(Conn* c) {
  std::int64_t now = mono_ms();
  c->answered = true;
  c->since = now;
  c->started = !c->in.empty();
  c->stage = c->started ? Stage::request : Stage::idle;
  c->deadline = now + (c->started ? limits_.request_timeout_ms : limits_.idle_timeout_ms);
  return c->started;
}

// Whether a connection from `client` may open, making room when the client or the service is
// full: the client's own connection that has waited longest without a request gives way first,
// then anyone's. A connection with a request in progress never gives way. Counts the new
// connection when it is admitted.
bool Front::admit(const std::string& client) {
  Conn* victim = nullptr;
  {
    std::lock_guard lock(timers_mutex_);
    Client& mine = clients_[client];
    if (mine.open >= limits_.max_connections_per_client) {
      if (mine.idle.empty()) return false;
      victim = std::get<2>(*mine.idle.begin());
      drop_timer(victim);
    }
    // A victim of the client's own hands its place over: the total stays where it was.
    if (!victim && open_conns_.load() >= max_connections_) {
      if (idle_.empty()) {
        forget_if_unused(clients_.find(client), mono_ms());
        return false;
      }
      victim = std::get<2>(*idle_.begin());
      drop_timer(victim);
    }
    ++clients_[client].open;
    ++open_conns_;
  }
  if (victim) close_conn(victim);
  return true;
}

void Front::accept_all(int listen_fd) {
  // A turn of accepting is short: the handshakes of those just accepted go on between turns,
  // rather than waiting (and giving way, as the youngest of the silent) behind a whole backlog.
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays in the backlog and the socket stays readable: without a
        // pause the loop would spin on it until a descriptor frees up.
        accept_paused_until_ = mono_ms() + limits_.accept_backoff_ms;
        pause_accepting(true);
      }
      return;
    }
    const auto* from = reinterpret_cast<const sockaddr*>(&addr);
    std::string client = limits_.client_of ? limits_.client_of(from) : client_key(from);
    if (!admit(client)) {
      ::close(fd);
      continue;
    }
    auto* c = new Conn;
    c->fd = fd;
    c->client = std::move(client);
    c->serial = ++accepted_;
    c->since = mono_ms();
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    c->ssl = SSL_new(ctx_);
    if (!c->ssl) {
      close_conn(c);
      continue;
    }
    SSL_set_fd(c->ssl, fd);
    SSL_set_accept_state(c->ssl);
    std::lock_guard lock(timers_mutex_);
    add_timer(c, c->since + limits_.handshake_timeout_ms);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Front::park(Conn* c, std::int64_t deadline_ms, bool want_write) {
  if (stopping_) {
    close_conn(c);
    return;
  }
  // The connection belongs to the event thread again as soon as it is armed: nothing touches it
  // here after epoll_ctl. The timer goes in first, under the lock the event thread takes to
  // remove it.
  bool earlier = false;
  {
    std::lock_guard lock(timers_mutex_);
    add_timer(c, deadline_ms);
    // A deadline before the event thread's next wake-up would be missed without a nudge.
    if (deadline_ms < sleeping_until_) {
      sleeping_until_ = deadline_ms;
      earlier = true;
    }
    epoll_event ev{};
    ev.events = (want_write ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
  }
  if (earlier) wake();
}

void Front::close_conn(Conn* c) {
  if (c->ssl) {
    if (c->stage != Stage::handshake) {
      ERR_clear_error();
      SSL_shutdown(c->ssl);  // one close_notify, sent if the socket takes it; no wait for the client's
      ERR_clear_error();
    }
    SSL_free(c->ssl);
  }
  ::close(c->fd);
  {
    std::lock_guard lock(timers_mutex_);
    auto it = clients_.find(c->client);
    if (it != clients_.end()) {
      std::int64_t now = mono_ms();
      Client& client = it->second;
      if (c->waiting_turn) {
        if (auto w = std::find(client.waiting.begin(), client.waiting.end(), c); w != client.waiting.end()) {
          client.waiting.erase(w);
        }
        c->waiting_turn = false;
      }
      end_handshake(c, client, now);
      --client.open;
      forget_if_unused(it, now);
    }
  }
  delete c;
  --open_conns_;
}

void Front::worker_loop() {
  for (;;) {
    Conn* c = nullptr;
    {
      std::unique_lock lock(queue_mutex_);
      ++free_workers_;
      queue_ready_.wait(lock, [&] { return queue_closed_ || !queue_.empty(); });
      --free_workers_;
      if (queue_.empty()) return;
      c = queue_.front();
      queue_.pop_front();
    }
    if (stopping_) {
      close_conn(c);
      continue;
    }
    c->stage = Stage::working;
    try {
      serve(c);
    } catch (...) {
      // Out of memory framing or answering: this connection ends, the service goes on.
      ERR_clear_error();
      serving = nullptr;
      close_conn(c);
    }
  }
}

// Frames the request in `c.in` as far as it has come: the head, then the body by its
// Content-Length or its chunks, moving the body's bytes out of `in` as they are decoded so the
// connection holds at most the body and one read.
Front::Framed Front::frame(Conn& c) const {
  std::string_view in(c.in);
  std::size_t pos = 0;
  auto refuse_with = [&](int status) {
    c.refusal = status;
    return Framed::refused;
  };
  auto consumed = [&](Framed f) {
    c.in.erase(0, pos);
    return f;
  };
  for (;;) {
    switch (c.phase) {
      case Conn::Phase::head: {
        while (in.substr(pos).starts_with("\r\n")) pos += 2;  // empty lines before a request
        std::size_t end = in.find("\r\n\r\n", pos);
        if (end == std::string_view::npos) {
          if (in.size() - pos > limits_.max_header_bytes) return refuse_with(431);
          return consumed(Framed::more);
        }
        if (end - pos > limits_.max_header_bytes) return refuse_with(431);
        auto head = read_head(in.substr(pos, end + 2 - pos));
        if (!head) return refuse_with(head.error());
        pos = end + 4;
        RequestPolicy policy = limits_.policy ? limits_.policy(head->method, head->target) : RequestPolicy{};
        c.cap = policy.max_body;
        c.framed_body = head->chunked || head->length;
        if (head->length && *head->length > c.cap) return refuse_with(413);
        // The head the processor reads, its Content-Length added once the body is whole.
        c.head = frame_head(*head, std::nullopt);
        c.head.resize(c.head.size() - 2);
        c.method = head->method;
        if (policy.ranges && head->range) c.range = *head->range;
        c.continue_due = head->expects && (head->chunked || (head->length && *head->length > 0));
        if (head->chunked) {
          c.phase = Conn::Phase::chunk_line;
        } else if (head->length && *head->length > 0) {
          c.left = *head->length;
          c.phase = Conn::Phase::length;
        } else {
          return consumed(Framed::whole);
        }
        break;
      }
      case Conn::Phase::length:
      case Conn::Phase::chunk_data: {
        std::size_t take = std::min(c.left, in.size() - pos);
        c.body.append(in.substr(pos, take));
        pos += take;
        c.left -= take;
        if (c.left > 0) return consumed(Framed::more);
        if (c.phase == Conn::Phase::length) return consumed(Framed::whole);
        c.phase = Conn::Phase::chunk_end;
        break;
      }
      case Conn::Phase::chunk_end:
        if (in.size() - pos < 2) return consumed(Framed::more);
        if (in.substr(pos, 2) != "\r\n") return refuse_with(400);
        pos += 2;
        c.phase = Conn::Phase::chunk_line;
        break;
      case Conn::Phase::chunk_line: {
        std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) {
          if (in.size() - pos > 1024) return refuse_with(400);
          return consumed(Framed::more);
        }
        std::string_view line = in.substr(pos, eol - pos);
        line = trim(line.substr(0, line.find(';')));  // chunk extensions are dropped
        if (line.empty()) return refuse_with(400);
        std::size_t size = 0;
        for (char ch : line) {
          int digit = std::isxdigit(static_cast<unsigned char>(ch))
                          ? (ch <= '9' ? ch - '0' : (std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10))
                          : -1;
          if (digit < 0) return refuse_with(400);
          if (size > c.cap) return refuse_with(413);
          size = size * 16 + static_cast<std::size_t>(digit);
        }
        if (size > c.cap - c.body.size()) return refuse_with(413);
        pos = eol + 2;
        if (size == 0) {
          c.phase = Conn::Phase::trailer;
        } else {
          c.left = size;
          c.phase = Conn::Phase::chunk_data;
        }
        break;
      }
      case Conn::Phase::trailer: {
        std::size_t eol = in.find("\r\n", pos);
        if (eol == std::string_view::npos) {
          if (c.trailer + (in.size() - pos) > limits_.max_header_bytes) return refuse_with(431);
          return consumed(Framed::more);
        }
        bool last = eol == pos;  // the empty line that ends the trailers
        c.trailer += eol + 2 - pos;
        pos = eol + 2;
        if (last) return consumed(Framed::whole);
        if (c.trailer > limits_.max_header_bytes) return refuse_with(431);
        break;
      }
    }
  }
}

// Answers the refusal and closes the connection once what the client still sends has been read
// and dropped for a moment, so the client reads the answer rather than a reset.
void Front::refuse(Conn* c) {
  std::string text = refusal_text(c->refusal);
  ERR_clear_error();
  SSL_write(c->ssl, text.data(), static_cast<int>(text.size()));
  // The client learns at once that nothing more comes; its remaining bytes are still read.
  SSL_shutdown(c->ssl);
  ::shutdown(c->fd, SHUT_WR);
  ERR_clear_error();
  std::string().swap(c->in);
  std::string().swap(c->body);
  std::string().swap(c->head);
  c->stage = Stage::draining;
  c->since = mono_ms();
  park(c, std::min(c->deadline, c->since + limits_.refusal_drain_ms), false);
}

FileSpan file_span(std::string_view range, std::uint64_t size) {
  const FileSpan whole{200, 0, size};
  constexpr std::string_view kUnit = "bytes=";
  if (range.size() < kUnit.size() || !iequals(range.substr(0, kUnit.size()), kUnit)) return whole;
  range.remove_prefix(kUnit.size());
  std::size_t dash = range.find('-');
  if (dash == std::string_view::npos || range.find(',') != std::string_view::npos) return whole;
  auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    digits = trim(digits);
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char ch : digits) {
      if (ch < '0' || ch > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    return n;
  };
  std::string_view from = trim(range.substr(0, dash)), to = trim(range.substr(dash + 1));
  if (from.empty()) {  // the last `to` bytes
    auto suffix = number(to);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return {416, 0, 0};
    std::uint64_t n = std::min(*suffix, size);
    return {206, size - n, n};
  }
  auto first = number(from);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!to.empty()) {
    last = number(to);
    if (!last || *last < *first) return whole;  // not a range: ignored
  }
  if (*first >= size) return {416, 0, 0};
  std::uint64_t end = std::min(last.value_or(size - 1), size - 1);
  return {206, *first, end - *first + 1};
}

bool Front::reply_with_file(httplib::Response& res, int fd, const std::string& content_type) {
  Conn* c = serving;
  struct stat st {};
  if (!c || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  FileSpan span = file_span(c->range, size);
  if (span.status == 416) {
    ::close(fd);
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content(R"({"error":"The range asked for starts past the end of the file.","code":"RANGE_NOT_SATISFIABLE"})",
                    "application/json");
    return true;
  }
  c->end_file();
  c->own_reply = true;
  std::string& out = c->out;
  out = span.status == 206 ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  out += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(span.length) +
         "\r\nAccept-Ranges: bytes\r\n";
  if (span.status == 206) {
    out += "Content-Range: bytes " + std::to_string(span.first) + "-" + std::to_string(span.first + span.length - 1) +
           "/" + std::to_string(size) + "\r\n";
  }
  // The connection header is added once the processor has said whether the connection stays.
  if (c->method == "HEAD") {
    ::close(fd);
  } else {
    c->file = fd;
    c->file_at = span.first;
    c->file_left = span.length;
  }
  res.status = span.status;
  return true;
}

// Frames what has arrived and reads what the socket has without waiting, until a whole request
// is here (true) or the socket has nothing more for now: the connection is then parked, refused
// or closed (false).
bool Front::frame_request(Conn* c, char* buf, std::size_t size) {
  Framed state = frame(*c);
  Want want = Want::nothing;
  while (state == Framed::more) {
    if (c->continue_due) {
      c->continue_due = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      ERR_clear_error();
      if (SSL_write(c->ssl, kContinue.data(), static_cast<int>(kContinue.size())) <= 0) {
        ERR_clear_error();
        close_conn(c);
        return false;
      }
    }
    ERR_clear_error();
    int r = SSL_read(c->ssl, buf, static_cast<int>(size));
    if (r <= 0) {
      int e = SSL_get_error(c->ssl, r);
      want = e == SSL_ERROR_WANT_READ ? Want::read : e == SSL_ERROR_WANT_WRITE ? Want::write : Want::closed;
      break;
    }
    if (!c->started) {
      // The first bytes of a request: a later one has its own deadline from now on (the first
      // keeps the one counted from accepting).
      c->started = true;
      if (c->answered) c->deadline = mono_ms() + limits_.request_timeout_ms;
    }
    c->in.append(buf, static_cast<std::size_t>(r));
    state = frame(*c);
  }
  if (state == Framed::refused) {
    refuse(c);
    return false;
  }
  if (state == Framed::more) {
    if (want == Want::closed) {
      ERR_clear_error();
      close_conn(c);
    } else {
      c->stage = c->started ? Stage::request : Stage::idle;
      park(c, c->deadline, want == Want::write);
    }
    return false;
  }

  if (c->framed_body) c->head += "Content-Length: " + std::to_string(c->body.size()) + "\r\n";
  c->head += "\r\n";
  return true;
}

void Front::serve(Conn* c) {
  char buf[16384];
  for (;;) {
    // A request put aside was framed on its first turn.
    if (!c->resumed && !frame_request(c, buf, sizeof buf)) return;
    ConnStream stream(*c, c->head, c->body, limits_.request_timeout_ms);
    bool connection_closed = false;
    serving = c;
    bool ok = process_request(stream, stopping_.load(), connection_closed, {});
    serving = nullptr;
    if (c->holding) {
      if (set_aside(c)) return;
      continue;
    }
    c->hold.reset();
    c->resumed = false;
    c->reset_request();
    // A large request's buffers go back rather than stay with a connection that may idle for long.
    if (c->body.capacity() > limits_.kept_buffer_bytes) std::string().swap(c->body);
    if (c->in.empty()) {
      std::string().swap(c->in);  // an idle connection holds no buffer
    } else if (c->in.capacity() > limits_.kept_buffer_bytes) {
      std::string(c->in).swap(c->in);
    }
    if (c->own_reply) {
      c->close_after = !ok || connection_closed || stopping_;
      c->out += c->close_after ? "Connection: close\r\n\r\n" : "Connection: Keep-Alive\r\n\r\n";
      c->stage = Stage::sending;
      start_file_reply(c);
      // The first piece goes out from here; the rest from the event thread as the client reads.
      Sent sent = send_file_part(c, kFilePiece);
      if (sent != Sent::done) return;
      if (c->close_after) {
        close_conn(c);
        return;
      }
    } else if (!ok || connection_closed || stopping_) {
      close_conn(c);
      return;
    }
    // A client that sends its next request at once keeps its worker for a moment, saving two
    // hand-overs between threads per request; only while other workers are free for new work.
    if (!next_request(c) && !SSL_has_pending(c->ssl) &&
        !(free_workers_.load() >= 2 && wait_ready(c->fd, POLLIN, mono_ms() + limits_.linger_ms))) {
      park(c, c->deadline, false);
      return;
    }
    c->stage = Stage::working;
  }
}

}  // namespace kelvane_cloud
