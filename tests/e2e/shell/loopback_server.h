// A plain HTTP server on the loopback interface for the real program's page to meet: a page of
// another origin, a file to download. One thread; the tests' own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// Serves one fixed page on the loopback interface, or for some paths a reply of their own, and
// counts the requests per path.
class LoopbackServer {
 public:
  struct Reply {
    std::string headers;  // lines ending in "\r\n", the content type among them
    std::string body;
  };
  explicit LoopbackServer(std::string body, std::map<std::string, Reply> routes = {})
      : body_(std::move(body)), routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        std::string path;
        {
          std::lock_guard lock(mutex_);
          const auto sp = request.find(' ');
          path = request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
          requests_.push_back(path);
        }
        const auto route = routes_.find(path);
        const Reply reply = route != routes_.end() ? route->second : Reply{"Content-Type: text/html\r\n", body_};
        const std::string response = "HTTP/1.1 200 OK\r\n" + reply.headers + "Content-Length: " +
                                     std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
        ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const { return origin() + path; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The program's argument that lets its page frame this server (test builds only).
  std::string frame_source_arg() const { return "--test-frame-source=" + origin(); }
  bool requested(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(requests_.begin(), requests_.end(), path) != requests_.end();
  }

 private:
  std::string body_;
  std::map<std::string, Reply> routes_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace e2e
