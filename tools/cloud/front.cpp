#include "front.h"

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
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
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

}  // namespace

struct Front::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string client;  // the remote address's bytes
  std::uint64_t serial = 0;  // its place in the order of accepting
  bool handshaken = false;
  bool idle = false;     // parked between requests
  bool closing = false;  // refused: reading and dropping until the drain deadline
  std::int64_t deadline = 0;
  std::string in;  // bytes received and not yet framed

  // The request being framed.
  enum class Phase { head, length, chunk_line, chunk_data, chunk_end, trailer } phase = Phase::head;
  std::string head;  // the request line and the headers kept, each line with its CRLF
  std::string body;  // decoded
  std::size_t left = 0;   // bytes of the body or of the chunk still to come
  std::size_t cap = 0;    // the route's body limit
  std::size_t trailer = 0;
  bool framed_body = false;    // the request announced a body
  bool continue_due = false;   // "100 Continue" to send before the body comes
  int refusal = 0;

  void reset_request() {
    phase = Phase::head;
    head.clear();
    body.clear();
    left = cap = trailer = 0;
    framed_body = continue_due = false;
    refusal = 0;
  }
};

namespace {

enum class Want { nothing, read, write, closed };

// The request processor's view of a connection: reads come from the framed request (nothing is
// ever read from the socket there, so a slow client cannot hold the worker); writes go straight
// out, each within the deadline.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(Front::Conn& c, std::string_view head, std::string_view body, std::int64_t io_ms)
      : c_(c), parts_{head, body}, io_ms_(io_ms) {}

  bool is_readable() const override { return !parts_[0].empty() || !parts_[1].empty(); }
  bool is_writable() const override { return wait_ready(c_.fd, POLLOUT, mono_ms() + io_ms_); }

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
  std::vector<Conn*> parked;
  {
    std::lock_guard lock(timers_mutex_);
    for (const auto& [deadline, serial, c] : timers_) parked.push_back(c);
    for (Conn* c : parked) drop_timer(c);
  }
  for (Conn* c : parked) close_conn(c);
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
  clients_[c->client].waiting.insert({deadline_ms, c->serial, c});
}

void Front::drop_timer(Conn* c) {
  if (timers_.erase({c->deadline, c->serial, c}) == 0) return;
  auto it = clients_.find(c->client);
  if (it != clients_.end()) it->second.waiting.erase({c->deadline, c->serial, c});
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
        {
          std::lock_guard lock(queue_mutex_);
          queue_.push_back(c);
        }
        queue_ready_.notify_one();
      }
    }
    // Accepting comes after the batch: it may close parked connections to make room, and none of
    // them then has an event left in this batch.
    for (int fd : acceptable) accept_all(fd);
    if (accept_paused_until_ > 0 && mono_ms() >= accept_paused_until_) {
      accept_paused_until_ = 0;
      pause_accepting(false);
    }
    // Connections past their deadline: a handshake or request that did not arrive in time, a
    // kept-alive connection left idle, a refused one drained.
    std::vector<Conn*> expired;
    {
      std::lock_guard lock(timers_mutex_);
      std::int64_t now = mono_ms();
      while (!timers_.empty() && std::get<0>(*timers_.begin()) <= now) {
        Conn* c = std::get<2>(*timers_.begin());
        drop_timer(c);
        expired.push_back(c);
      }
    }
    for (Conn* c : expired) close_conn(c);
  }
  std::vector<Conn*> parked;
  {
    std::lock_guard lock(timers_mutex_);
    for (const auto& [deadline, serial, c] : timers_) parked.push_back(c);
    for (Conn* c : parked) drop_timer(c);
  }
  for (Conn* c : parked) close_conn(c);
}

// Whether a connection from `client` may open, making room when the client or the service is
// full: the client's own longest-waiting connection gives way first, then anyone's. A connection
// that is being served never gives way. Counts the new connection when it is admitted.
bool Front::admit(const std::string& client) {
  Conn* victim = nullptr;
  {
    std::lock_guard lock(timers_mutex_);
    Client& mine = clients_[client];
    if (mine.open >= limits_.max_connections_per_client) {
      if (mine.waiting.empty()) return false;
      victim = std::get<2>(*mine.waiting.begin());
      drop_timer(victim);
    }
    // A victim of the client's own hands its place over: the total stays where it was.
    if (!victim && open_conns_.load() >= max_connections_) {
      if (timers_.empty()) {
        if (mine.open == 0 && mine.waiting.empty()) clients_.erase(client);
        return false;
      }
      victim = std::get<2>(*timers_.begin());
      drop_timer(victim);
    }
    ++clients_[client].open;
    ++open_conns_;
  }
  if (victim) close_conn(victim);
  return true;
}

void Front::accept_all(int listen_fd) {
  for (;;) {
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
    std::string client;
    if (addr.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(addr).sin_addr;
      client.assign(reinterpret_cast<const char*>(&a), sizeof a);
    } else if (addr.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr;
      client.assign(reinterpret_cast<const char*>(&a), sizeof a);
    }
    if (!admit(client)) {
      ::close(fd);
      continue;
    }
    auto* c = new Conn;
    c->fd = fd;
    c->client = std::move(client);
    c->serial = ++accepted_;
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
    add_timer(c, mono_ms() + limits_.handshake_timeout_ms);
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
    if (c->handshaken) {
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
    if (it != clients_.end() && --it->second.open <= 0 && it->second.waiting.empty()) clients_.erase(it);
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
    try {
      serve(c);
    } catch (...) {
      // Out of memory framing or answering: this connection ends, the service goes on.
      ERR_clear_error();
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
        std::string_view head = in.substr(pos, end + 2 - pos);
        pos = end + 4;
        std::size_t eol = head.find("\r\n");
        std::string_view line = head.substr(0, eol);
        std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == 0 || sp1 == std::string_view::npos || sp2 == sp1 || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
          return refuse_with(400);
        }
        std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        RequestPolicy policy = limits_.policy ? limits_.policy(method, target) : RequestPolicy{};
        c.head.assign(line);
        c.head += "\r\n";
        std::optional<std::size_t> length;
        bool chunked = false, expects = false;
        for (std::size_t from = eol + 2; from < head.size();) {
          std::size_t to = head.find("\r\n", from);
          line = head.substr(from, to - from);
          from = to + 2;
          std::size_t colon = line.find(':');
          if (line.empty() || line.front() == ' ' || line.front() == '\t' || colon == 0 ||
              colon == std::string_view::npos || line[colon - 1] == ' ' || line[colon - 1] == '\t') {
            return refuse_with(400);  // folded lines and blanks before the colon are smuggling's tools
          }
          std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
          if (iequals(name, "content-length")) {
            std::size_t n = 0;
            if (value.empty() || value.size() > 18) return refuse_with(value.empty() ? 400 : 413);
            for (char ch : value) {
              if (ch < '0' || ch > '9') return refuse_with(400);
              n = n * 10 + static_cast<std::size_t>(ch - '0');
            }
            if (length && *length != n) return refuse_with(400);
            length = n;
          } else if (iequals(name, "transfer-encoding")) {
            if (!iequals(value, "chunked") || chunked) return refuse_with(501);
            chunked = true;
          } else if (iequals(name, "expect")) {
            if (!iequals(value, "100-continue")) return refuse_with(417);
            expects = true;
          } else if (iequals(name, "content-encoding")) {
            if (!iequals(value, "identity")) return refuse_with(415);
          } else if (iequals(name, "range")) {
            // Files take one range; a generated reply is whole whatever was asked.
            if (policy.ranges && value.size() <= 100 && value.find(',') == std::string_view::npos) {
              c.head.append(line).append("\r\n");
            }
          } else {
            c.head.append(line).append("\r\n");
          }
        }
        if (chunked && length) return refuse_with(400);
        c.cap = policy.max_body;
        c.framed_body = chunked || length;
        if (length && *length > c.cap) return refuse_with(413);
        c.continue_due = expects && (chunked || (length && *length > 0));
        if (chunked) {
          c.phase = Conn::Phase::chunk_line;
        } else if (length && *length > 0) {
          c.left = *length;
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
  c->closing = true;
  park(c, std::min(c->deadline, mono_ms() + limits_.refusal_drain_ms), false);
}

void Front::serve(Conn* c) {
  if (!c->handshaken) {
    ERR_clear_error();
    int r = SSL_accept(c->ssl);
    if (r != 1) {
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        park(c, c->deadline, e == SSL_ERROR_WANT_WRITE);
      } else {
        ERR_clear_error();
        close_conn(c);
      }
      return;
    }
    c->handshaken = true;
  }
  char buf[16384];
  if (c->closing) {
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(c->ssl, buf, sizeof buf);
      if (r > 0 && mono_ms() < c->deadline) continue;  // a client that floods is cut at the deadline
      if (r > 0) {
        close_conn(c);
        return;
      }
      if (SSL_get_error(c->ssl, r) == SSL_ERROR_WANT_READ) {
        park(c, c->deadline, false);
      } else {
        ERR_clear_error();
        close_conn(c);
      }
      return;
    }
  }
  for (;;) {
    // Frame what has arrived; read what the socket has without waiting, until a whole request is
    // here or the socket has nothing more for now.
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
          return;
        }
      }
      ERR_clear_error();
      int r = SSL_read(c->ssl, buf, sizeof buf);
      if (r <= 0) {
        int e = SSL_get_error(c->ssl, r);
        want = e == SSL_ERROR_WANT_READ ? Want::read : e == SSL_ERROR_WANT_WRITE ? Want::write : Want::closed;
        break;
      }
      if (c->idle) {
        // The first bytes of the next request: from now on it has the request deadline.
        c->idle = false;
        c->deadline = mono_ms() + limits_.request_timeout_ms;
      }
      c->in.append(buf, static_cast<std::size_t>(r));
      state = frame(*c);
    }
    if (state == Framed::refused) {
      refuse(c);
      return;
    }
    if (state == Framed::more) {
      if (want == Want::closed) {
        ERR_clear_error();
        close_conn(c);
      } else {
        park(c, c->deadline, want == Want::write);
      }
      return;
    }

    if (c->framed_body) c->head += "Content-Length: " + std::to_string(c->body.size()) + "\r\n";
    c->head += "\r\n";
    ConnStream stream(*c, c->head, c->body, limits_.request_timeout_ms);
    bool connection_closed = false;
    bool ok = process_request(stream, stopping_.load(), connection_closed, {});
    c->reset_request();
    // A large request's buffers go back rather than stay with a connection that may idle for long.
    if (c->body.capacity() > limits_.kept_buffer_bytes) std::string().swap(c->body);
    if (c->in.empty()) {
      std::string().swap(c->in);  // an idle connection holds no buffer
    } else if (c->in.capacity() > limits_.kept_buffer_bytes) {
      std::string(c->in).swap(c->in);
    }
    if (!ok || connection_closed || stopping_) {
      close_conn(c);
      return;
    }
    // A client that sends its next request at once keeps its worker for a moment, saving two
    // hand-overs between threads per request; only while other workers are free for new work.
    if (c->in.empty() && !SSL_has_pending(c->ssl) &&
        !(free_workers_.load() >= 2 && wait_ready(c->fd, POLLIN, mono_ms() + limits_.linger_ms))) {
      c->idle = true;
      park(c, mono_ms() + limits_.idle_timeout_ms, false);
      return;
    }
    // A pipelined request is already here: the idle wait is skipped.
    c->idle = false;
    c->deadline = mono_ms() + limits_.request_timeout_ms;
  }
}

}  // namespace kelvane_cloud
