// A scriptable HTTPS server on 127.0.0.1 for the cloud client's tests: certificates made at test
// time (a CA and a server certificate for 127.0.0.1, by the openssl tool), replies chosen per
// request by a handler, and a log of what arrived. Handlers that stall wait on `release()` (or
// give up after a few seconds), so stopping never hangs.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "test_support.h"

namespace testsupport {

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestCertificates {
  std::filesystem::path ca_pem, server_pem, server_key;
};

inline void run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv_strings{"openssl"};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start openssl");
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl failed");
}

// Makes a CA named `name` and a server certificate in `dir`.
inline TestCertificates make_certificates(const std::filesystem::path& dir, const std::string& name = "Test CA") {
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               ca_key.string(), "-out", c.ca_pem.string(), "-days", "2", "-subj", "/CN=" + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               c.server_key.string(), "-out", csr.string(), "-subj", "/CN=127.0.0.1"});
  run_openssl({"x509", "-req", "-in", csr.string(), "-CA", c.ca_pem.string(), "-CAkey", ca_key.string(),
               "-CAcreateserial", "-out", c.server_pem.string(), "-days", "2", "-extfile", ext.string()});
  return c;
}

// One CA and server certificate for a whole test program: making them costs a few processes.
inline const TestCertificates& shared_certificates() {
  static TempDir dir;
  static const TestCertificates made = make_certificates(dir.path());
  return made;
}

class HttpsTestServer {
 public:
  struct Seen {
    std::string method, path, body;
    std::multimap<std::string, std::string, httplib::detail::ci> headers;
    std::string header(const std::string& name) const {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    }
  };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&, HttpsTestServer&)>;

  explicit HttpsTestServer(const TestCertificates& certs)
      : server_(certs.server_pem.c_str(), certs.server_key.c_str()) {
    server_.set_keep_alive_max_count(10000);
    server_.set_tcp_nodelay(true);
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        Seen seen{req.method, req.target, req.body, {}};
        for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
        seen_.push_back(std::move(seen));
        h = handler_;
      }
      if (h) h(req, res, *this);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Delete(".*", route);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket listens from bind on; waiting for the accept loop matters for stopping, which
    // does nothing to a loop that has not started yet.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~HttpsTestServer() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api"; }
  int port() const { return port_; }

  void on(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  // A fixed reply to every request.
  void reply(int status, std::string body, std::string type = "application/json") {
    on([=](const httplib::Request&, httplib::Response& res, HttpsTestServer&) {
      res.status = status;
      res.set_content(body, type.c_str());
    });
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // For handlers: waits until release() (at most `limit`).
  void stall(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Handler handler_;
  std::vector<Seen> seen_;
};

}  // namespace testsupport
