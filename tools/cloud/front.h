// The service's connections. A connection only occupies a worker thread while it has a whole
// request to answer: one event thread accepts, does the TLS handshakes and waits for requests
// without a thread per connection, and a worker reads what has arrived without ever waiting for
// more, so a connection goes to the processor only once its request (headers and body, whatever
// the framing) is buffered; after the reply a kept-alive connection goes back to waiting. A file
// reply is sent by the event thread as the client reads it. A handler that has to wait for
// something (a password-hash slot) puts its request aside (hold) rather than wait on its worker:
// the request is processed again once resumed. Every phase of a connection has its
// deadline (Stage). So idle or slow clients, however many, hold no worker and are closed at their
// deadline.
//
// The front reads each head once (read_head) and hands the processor a plain request written
// from that reading (frame_head): the body decoded from its chunks, a Content-Length, no Expect,
// Range, Transfer- or Content-Encoding. A body larger than its route takes is refused (413) on the
// bytes received, an encoded body is refused (415); one Range of a file is answered by the front.
//
// Connections are bounded in number, overall (by the open-file limit, raised at start when it
// can be) and per client (a network: clients.h); when either is full, a new connection takes
// the place of the oldest one without a request in progress (of that client, or of anyone), or
// is closed at once. A client's TLS handshakes are bounded in rate and in number begun; past
// either, its ClientHellos wait their turn unread, so one network's flood costs the event thread
// no more than that. A file reply's reader is measured by what it takes (acknowledged bytes),
// through a send buffer of bounded size.
//
// The HTTP of a buffered request (routing, the reply) is cpp-httplib's, through its request
// processor; this class is an httplib::Server whose handlers are registered as usual, but which is
// never started with `listen`.
#pragma once

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace kelvane_cloud {

// What a request's route accepts, decided from its method and target before its body is read.
struct RequestPolicy {
  std::size_t max_body = 64 * 1024;
  bool ranges = false;  // one byte range may be asked of the reply (files); otherwise Range is ignored
};

// A request's head as the front reads it: the request line, the headers the processor is given
// (each name and value, the value without the blanks around it) and the framing the front keeps
// to itself (Content-Length, Transfer-Encoding, Expect, Content-Encoding, Range). The processor
// reads only the head `frame_head` writes from it, so both see the same headers.
struct RequestHead {
  std::string_view method, target, version;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  std::optional<std::size_t> length;
  bool chunked = false;
  bool expects = false;                   // Expect: 100-continue
  std::optional<std::string_view> range;  // the value of the one Range header, when exactly one came
};

// Reads `text`, the request line and the header lines, each ending in CRLF, without the empty line
// that ends them. A refusal is the status to answer: 400 for a line holding a control byte (CR,
// LF, NUL or any other but a tab inside a value), a request line that is not "METHOD target
// HTTP/1.x", a header that is not "name: value" (also a folded line or blanks before the colon),
// a header the processor reserves for itself (REMOTE_ADDR and its kin) or lengths that disagree;
// 413 for a length too long to count; 414 and 431 for a target or a line longer than the
// processor reads; 415 for an encoded body; 417 for another expectation; 501 for a transfer coding
// other than chunked.
std::expected<RequestHead, int> read_head(std::string_view text);

// The head the processor reads: the request line and the fields of `head`, and a Content-Length
// of `body_length` when the request has a body.
std::string frame_head(const RequestHead& head, std::optional<std::size_t> body_length);

// The part of a file of `size` bytes a Range header asks for: 206 and the bytes for one range
// ("bytes=first-last", "bytes=first-", "bytes=-suffix"; a last past the end is the last byte), 416
// for a range that starts past the end (or a suffix of nothing), and 200 with the whole file for
// anything else: no Range, a list of ranges, or a value that is not a range.
struct FileSpan {
  int status;
  std::uint64_t first;
  std::uint64_t length;
};
FileSpan file_span(std::string_view range, std::uint64_t size);

struct FrontLimits {
  int workers = 64;
  int max_connections = 8192;             // lowered at start to what the open-file limit allows
  int max_connections_per_client = 1024;  // per client (clients.h)
  std::int64_t handshake_timeout_ms = 5000;  // from accepting to the first request read whole
  std::int64_t request_timeout_ms = 5000;    // a later request from its first byte to its last; each blocking write
  std::int64_t idle_timeout_ms = 10000;      // a kept-alive connection between requests
  std::int64_t linger_ms = 20;  // a worker's wait for the next request before the connection is parked
  std::int64_t refusal_drain_ms = 1000;     // after a refusal, what the client still sends is read and dropped
  std::int64_t accept_backoff_ms = 100;     // accepting pauses this long when descriptors run out
  std::size_t max_header_bytes = 64 * 1024;  // the request line and headers; also a chunked body's trailers
  std::size_t kept_buffer_bytes = 64 * 1024;  // a connection's buffer above this is released after its request
  // A file reply's socket: its send buffer (SO_SNDBUF; the kernel keeps twice this for the data
  // and its bookkeeping), and what its reader must take, measured in bytes acknowledged by the
  // reader over each request_timeout_ms (never whether the socket is writable): a reader that
  // keeps reading `file_min_bytes_per_s` is never cut; one that acknowledges less than half of
  // it in a window, and less than all the service had sent, is closed at the end of the window.
  int file_send_buffer = 32 * 1024;
  std::size_t file_min_bytes_per_s = 16 * 1024;
  // TLS handshakes of one client (clients.h), done on the event thread: it begins at most
  // `handshakes_per_s` a second (a bucket of `handshake_burst` at once) and holds at most
  // `handshakes_in_flight` begun and not done. A ClientHello past either waits, unread, for its
  // turn, its connection's handshake deadline still running; other clients' go on meanwhile.
  int handshakes_per_s = 500;
  int handshake_burst = 500;
  int handshakes_in_flight = 128;
  // The client an accepted connection belongs to; client_key (clients.h) when empty. Tests that
  // need two clients on one machine tell them apart with it.
  std::function<std::string(const sockaddr* address)> client_of{};
  // Descriptors kept free for everything but connections (workers' files, the store, TLS files).
  int reserved_descriptors = 256;
  std::function<RequestPolicy(std::string_view method, std::string_view target)> policy{};
};

class Front : public httplib::Server {
 public:
  explicit Front(FrontLimits limits);
  ~Front() override;

  std::expected<void, std::string> load_certificate(const std::filesystem::path& certificate,
                                                    const std::filesystem::path& key);
  // Listens on 127.0.0.1:port and [::1]:port (0: a port free on both), sharing neither with another
  // socket; the port. A machine without IPv6 loopback listens on 127.0.0.1 alone.
  std::expected<int, std::string> bind(int port);
  // Raises the open-file limit to what the connection cap needs (lowering the cap when it cannot)
  // and starts the threads.
  void start();
  // Stops accepting, closes waiting connections, lets requests in progress finish; idempotent.
  void shutdown();
  // The connection cap in force once started.
  int max_connections() const { return max_connections_; }

  // Answers the request this worker is processing with the regular file open at `fd` (taken
  // over): the front sends it, 16 KiB at a time as the client reads, from the event thread once the
  // first bytes are out, so a slow reader holds no worker. One Range of the request is answered
  // 206, or 416 with "Content-Range: bytes */size" when it starts past the end; a HEAD gets the head
  // alone. Only from a handler; false (and `fd` closed) when `fd` is not a regular file.
  static bool reply_with_file(httplib::Response& res, int fd, const std::string& content_type);

  struct Conn;

  // A request its handler put aside (`hold`) until something it waits for comes, or its wait ends.
  class Held {
   public:
    // Hands the request back to the workers: a worker processes it again, from the start, and its
    // handler finds this hold with `held`. Once only (the wait's end does it too); from any thread.
    void resume();
    // What the handler keeps for the request's next turn.
    std::shared_ptr<void> note;

   private:
    friend class Front;
    Conn* take();  // the connection, when nobody has resumed or closed it yet
    std::mutex mutex_;
    bool woken_ = false;      // resumed before its connection was set aside
    Front* front_ = nullptr;  // while set aside
    Conn* conn_ = nullptr;
    std::int64_t deadline_ = 0;
  };
  // From a handler: puts the request being processed aside. Nothing the processor writes for it
  // goes out, and its connection holds no worker until the hold is resumed or `wait_ms` passes;
  // then the same request is processed again. Null outside a handler.
  static std::shared_ptr<Held> hold(std::int64_t wait_ms);
  // From a handler that called `hold`: the request is answered in this turn after all.
  static void unhold();
  // Whether the request being processed is put aside in this turn.
  static bool holding();
  // The hold the request being processed was resumed from; null on its first turn.
  static std::shared_ptr<Held> held();

  // Where a connection is. Each phase has its own deadline, past which the connection is closed:
  //   handshake  the TLS handshake, done by the event thread   from accepting: handshake_timeout_ms
  //   idle       no byte of a request yet (after the handshake, from accepting: the same deadline;
  //              after a reply: idle_timeout_ms)
  //   request    a request arriving, not yet whole              from its first byte: request_timeout_ms
  //   queued     whole, waiting for a worker                    none: workers take requests in order
  //              or put aside by its handler (Held): its hold's deadline, at which it is resumed
  //   working    a worker processes it and writes the reply     each blocked write: request_timeout_ms
  //   sending    the event thread sends a file reply            its reader takes less than
  //                                                               file_min_bytes_per_s over request_timeout_ms
  //   draining   refused: what the client still sends is dropped  refusal_drain_ms
  // A connection in handshake, idle or draining has no request in progress: only those give way
  // to a new connection, the one that has waited longest first (those whose client never sent a
  // byte, and refused ones, before the others).
  enum class Stage { handshake, idle, request, queued, working, sending, draining };

  enum class Framed { more, whole, refused };

 private:
  // A parked connection by deadline, or one waiting without a request by its age (Conn::age_key);
  // then by the order it was accepted in.
  using Parked = std::tuple<std::int64_t, std::uint64_t, Conn*>;
  struct Client {
    int open = 0;
    std::set<Parked> idle;  // its connections without a request in progress, by age
    // Its TLS handshakes: those it may begin now (refilled at handshakes_per_s up to
    // handshake_burst), those begun and not done, and the connections whose ClientHello waits.
    double tokens = 0;
    std::int64_t refilled_at = 0;
    int handshaking = 0;
    std::deque<Conn*> waiting;
    std::int64_t turn_at = 0;  // when its waiting connections are looked at next (0: not due)
  };
  using Clients = std::unordered_map<std::string, Client>;
  enum class Sent { done, parked, closed };

  void event_loop();
  void worker_loop();
  void serve(Conn* c);
  Framed frame(Conn& c) const;
  void refuse(Conn* c);
  void handshake(Conn* c);
  // Under timers_mutex_: the client's entry, its handshake bucket refilled to `now`.
  Client& client_entry(const std::string& key, std::int64_t now);
  // Whether the handshake of `c` may begin now (counted as begun); otherwise `c` waits its turn.
  bool begin_handshake(Conn* c);
  // Under timers_mutex_: the handshake of `c` is done, or ended with the connection.
  void end_handshake(Conn* c, Client& client, std::int64_t now);
  // Under timers_mutex_: when the waiting handshakes of `client` are looked at next.
  void schedule_turn(const std::string& key, Client& client, std::int64_t at);
  // Begins the waiting handshakes whose turn has come.
  void take_turns();
  // Under timers_mutex_: drops the entry of a client that holds nothing and whose bucket is full.
  void forget_if_unused(Clients::iterator it, std::int64_t now);
  void drain(Conn* c);
  // Sends up to `budget` bytes of a file reply, parking the connection when the socket is full.
  Sent send_file_part(Conn* c, std::size_t budget);
  // Starts the measure of what a file reply's reader takes.
  void start_file_reply(Conn* c);
  // Whether the reader of a file reply has kept taking enough; a window that ended with enough
  // taken starts the next one.
  bool reader_keeps_up(Conn* c, std::int64_t now);
  // After a reply: the connection waits for its next request, or takes up the one already here
  // (true: it has bytes to frame).
  bool next_request(Conn* c);
  void queue_work(Conn* c);
  // After a turn whose handler put the request aside: parks it until resumed (false: it was
  // resumed meanwhile and is processed again at once).
  bool set_aside(Conn* c);
  void resume_held(Conn* c);
  // Closes the parked connections (at shutdown); a request put aside by whoever takes it first.
  void close_parked();
  bool frame_request(Conn* c, char* buf, std::size_t size);
  void park(Conn* c, std::int64_t deadline_ms, bool want_write);
  void close_conn(Conn* c);
  void accept_all(int listen_fd);
  bool admit(const std::string& client);
  void pause_accepting(bool paused);
  void wake();
  // Under timers_mutex_: a parked connection's deadline, and its age among the idle.
  void add_timer(Conn* c, std::int64_t deadline_ms);
  void drop_timer(Conn* c);

  const FrontLimits limits_;
  int max_connections_ = 0;
  ssl_ctx_st* ctx_ = nullptr;
  std::vector<int> listen_fds_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_conns_{0};
  bool started_ = false;
  std::int64_t accept_paused_until_ = 0;  // event thread only

  std::mutex timers_mutex_;
  std::set<Parked> timers_;                           // parked connections, by deadline
  std::set<Parked> idle_;                             // parked without a request in progress, by age
  std::uint64_t accepted_ = 0;                        // event thread only
  Clients clients_;                                   // open connections by client key
  std::set<std::pair<std::int64_t, std::string>> turns_;  // clients with handshakes waiting, by turn_at
  std::int64_t swept_at_ = 0;                         // event thread only
  std::int64_t sleeping_until_ = 0;                   // when the event thread wakes up by itself

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Conn*> queue_;
  bool queue_closed_ = false;
  std::atomic<int> free_workers_{0};  // waiting for a connection

  std::thread events_;
  std::vector<std::thread> workers_;
};

}  // namespace kelvane_cloud
