// kelvane-cloud: the local cloud service as a program.
//
//   kelvane-cloud --state DIR --port N [--test-control] [--sounds DIR] [--verbose]
//   kelvane-cloud publish-update --state DIR --version V --archive FILE --signature FILE
//                               [--notes TEXT] [--target linux] [--arch x86_64]
//   kelvane-cloud probe --port N --ca FILE      exit 0 when this service answers there
//   kelvane-cloud settings FILE KEY=VALUE...    adds the keys the JSON object in FILE lacks
//
// Serving, it prints one line "listening on https://127.0.0.1:<port>/api" once requests are
// accepted (port 0: a free one), writes the same facts to DIR/service.json, and stops cleanly on
// SIGINT or SIGTERM.
#include <httplib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_service.h"
#include "files.h"
#include "platform/json.h"

namespace {

int usage() {
  std::fputs(
      "usage: kelvane-cloud --state DIR --port N [--test-control] [--sounds DIR] [--verbose]\n"
      "       kelvane-cloud publish-update --state DIR --version V --archive FILE --signature FILE\n"
      "                                    [--notes TEXT] [--target linux] [--arch x86_64]\n"
      "       kelvane-cloud probe --port N --ca FILE\n"
      "       kelvane-cloud settings FILE KEY=VALUE...\n",
      stderr);
  return 2;
}

// Flags with a value, and switches; anything unknown or repeated is refused.
bool parse(int argc, char** argv, int first, const std::vector<std::string>& valued,
           const std::vector<std::string>& switches, std::map<std::string, std::string>& out) {
  for (int i = first; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = std::find(valued.begin(), valued.end(), arg) != valued.end();
    bool is_switch = std::find(switches.begin(), switches.end(), arg) != switches.end();
    if ((!has_value && !is_switch) || out.contains(arg)) return false;
    if (has_value) {
      if (i + 1 >= argc) return false;
      out[arg] = argv[++i];
    } else {
      out[arg] = "";
    }
  }
  return true;
}

int publish(int argc, char** argv) {
  std::map<std::string, std::string> a;
  if (!parse(argc, argv, 2, {"--state", "--version", "--archive", "--signature", "--notes", "--target", "--arch"}, {}, a) ||
      !a.contains("--state") || !a.contains("--version") || !a.contains("--archive") || !a.contains("--signature")) {
    return usage();
  }
  kelvane_cloud::PublishedUpdate u;
  u.version = a["--version"];
  u.archive = a["--archive"];
  u.signature = a["--signature"];
  if (a.contains("--notes")) u.notes = a["--notes"];
  if (a.contains("--target")) u.target = a["--target"];
  if (a.contains("--arch")) u.arch = a["--arch"];
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto r = kelvane_cloud::publish_update(a["--state"], u, now); !r) {
    std::fprintf(stderr, "kelvane-cloud: %s\n", r.error().c_str());
    return 1;
  }
  std::printf("published %s for %s/%s\n", u.version.c_str(), u.target.c_str(), u.arch.c_str());
  return 0;
}

// Whether this service (not merely something) answers on the port: an unauthenticated /api/me
// gets its JSON 401 over TLS that the given CA vouches for.
int probe(int argc, char** argv) {
  std::map<std::string, std::string> a;
  if (!parse(argc, argv, 2, {"--port", "--ca"}, {}, a) || !a.contains("--port") || !a.contains("--ca")) return usage();
  httplib::SSLClient client("127.0.0.1", std::atoi(a["--port"].c_str()));
  client.set_ca_cert_path(a["--ca"].c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(5, 0);
  auto r = client.Get("/api/me");
  if (!r || r->status != 401) return 1;
  auto body = json::parse_strict(r->body);
  return body && body->is_object() && body->value("code", "") == "UNAUTHORIZED" ? 0 : 1;
}

// Adds KEY=VALUE string members the settings file does not have yet; the rest of the file, its
// order and its values stay. A file that is not a JSON object is left alone: an error.
int settings(int argc, char** argv) {
  if (argc < 4) return usage();
  std::filesystem::path file = argv[2];
  json::Ordered doc = json::Ordered::object();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse_strict_ordered(text.str());
    if (!in || !parsed || !parsed->is_object()) {
      std::fprintf(stderr, "kelvane-cloud: %s is not a JSON object; left as it is\n", file.c_str());
      return 1;
    }
    doc = std::move(*parsed);
  }
  std::vector<std::string> added;
  for (int i = 3; i < argc; ++i) {
    std::string pair = argv[i];
    std::size_t eq = pair.find('=');
    if (eq == 0 || eq == std::string::npos) return usage();
    std::string key = pair.substr(0, eq);
    if (doc.contains(key)) continue;
    doc[key] = pair.substr(eq + 1);
    added.push_back(key);
  }
  if (added.empty()) return 0;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (auto w = kelvane_cloud::write_file_atomic(file, json::dump_pretty(doc) + "\n", 0644); !w) {
    std::fprintf(stderr, "kelvane-cloud: %s\n", w.error().c_str());
    return 1;
  }
  for (const auto& k : added) std::printf("added %s to %s\n", k.c_str(), file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "publish-update") return publish(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "probe") return probe(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "settings") return settings(argc, argv);
  std::map<std::string, std::string> a;
  if (!parse(argc, argv, 1, {"--state", "--port", "--sounds"}, {"--test-control", "--verbose"}, a) ||
      !a.contains("--state") || !a.contains("--port")) {
    return usage();
  }
  char* end = nullptr;
  long port = std::strtol(a["--port"].c_str(), &end, 10);
  if (a["--port"].empty() || *end != '\0' || port < 0 || port > 65535) return usage();

  // Request bodies of hundreds of KiB come and go on 64 worker threads. Past this size they are
  // mapped and unmapped on their own; otherwise the allocator raises its threshold after the first
  // one and keeps every thread's freed bodies resident for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);

  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kelvane_cloud::Options options;
  options.state_dir = a["--state"];
  options.port = static_cast<int>(port);
  options.test_control = a.contains("--test-control");
  options.log_requests = a.contains("--verbose");
  if (a.contains("--sounds")) options.sounds_dir = a["--sounds"];
  auto service = kelvane_cloud::Service::start(options);
  if (!service) {
    std::fprintf(stderr, "kelvane-cloud: %s\n", service.error().c_str());
    return 1;
  }
  auto& svc = **service;
  nlohmann::ordered_json facts{{"pid", static_cast<long>(getpid())},
                               {"port", svc.port()},
                               {"baseUrl", svc.base_url()},
                               {"caCertificate", svc.ca_certificate().string()},
                               {"mailLog", svc.mail_log().string()}};
  if (auto r = kelvane_cloud::write_file_atomic(options.state_dir / "service.json", facts.dump(2) + "\n", 0600); !r) {
    std::fprintf(stderr, "kelvane-cloud: %s\n", r.error().c_str());
  }
  std::printf("listening on %s\nCA certificate: %s\nmail log: %s\n", svc.base_url().c_str(),
              svc.ca_certificate().c_str(), svc.mail_log().c_str());
  if (options.test_control) std::printf("test control enabled under /__test/\n");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  svc.stop();
  return 0;
}
