// kelvane-cloud: the local cloud service as a program.
//
//   kelvane-cloud --state DIR --port N [--test-control] [--sounds DIR] [--verbose]
//   kelvane-cloud publish-update --state DIR --version V --archive FILE --signature FILE
//                               [--notes TEXT] [--target linux] [--arch x86_64]
//
// Serving, it prints one line "listening on https://127.0.0.1:<port>/api" once requests are
// accepted (port 0: a free one), writes the same facts to DIR/service.json, and stops cleanly on
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud_service.h"
#include "files.h"

namespace {

int usage() {
  std::fputs(
      "usage: kelvane-cloud --state DIR --port N [--test-control] [--sounds DIR] [--verbose]\n"
      "       kelvane-cloud publish-update --state DIR --version V --archive FILE --signature FILE\n"
      "                                    [--notes TEXT] [--target linux] [--arch x86_64]\n",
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "publish-update") return publish(argc, argv);
  std::map<std::string, std::string> a;
  if (!parse(argc, argv, 1, {"--state", "--port", "--sounds"}, {"--test-control", "--verbose"}, a) ||
      !a.contains("--state") || !a.contains("--port")) {
    return usage();
  }
  char* end = nullptr;
  long port = std::strtol(a["--port"].c_str(), &end, 10);
  if (a["--port"].empty() || *end != '\0' || port < 0 || port > 65535) return usage();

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
