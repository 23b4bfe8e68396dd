// A viewer endpoint for the host worker's demo step: dials an address through the rendezvous server,
// prints what it is told, and ends when the host ends the session (or after 60 s).
//   quil-demo-viewer <rendezvous port> <address>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "korvex/engine.h"

namespace {
std::mutex m;
std::condition_variable cv;
int ups = 0, downs = 0;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: quil-demo-viewer <rendezvous port> <address>\n");
    return 2;
  }
  // Whole lines as they happen: the demo app's lines share this output and must not cut into ours.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  char tmpl[] = "/tmp/quil-demo-viewer-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  EndpointConfig cfg{};
  cfg.role = 2;
  cfg.rv_host = "127.0.0.1";
  cfg.rv_port = static_cast<uint32_t>(std::atoi(argv[1]));
  cfg.data_dir = dir.c_str();
  cfg.node_name = "demo-laptop";
  cfg.on_status = [](void*, uint32_t kind, const char* text) {
    std::printf("viewer: status %u %s\n", kind, text ? text : "");
    std::fflush(stdout);
  };
  cfg.on_session = [](void*, int up) {
    std::lock_guard l(m);
    (up ? ups : downs)++;
    std::printf("viewer: session %s\n", up ? "up" : "ended");
    std::fflush(stdout);
    cv.notify_all();
  };
  cfg.on_control = [](void*, const char* name, const char* value) {
    std::printf("viewer: control %s=%s\n", name, value);
    std::fflush(stdout);
  };
  Endpoint* ep = ep_create_plain(&cfg);
  if (!ep) return 1;
  ConnectRequest r{};
  r.address = std::strtoull(argv[2], nullptr, 10);
  r.password = "";
  int rc = ep_connect(ep, &r) == 0 ? 0 : 1;
  if (rc == 0) {
    std::unique_lock l(m);
    rc = cv.wait_for(l, std::chrono::seconds(60), [] { return downs > 0; }) ? 0 : 1;
  }
  ep_destroy(ep);
  std::filesystem::remove_all(dir);
  return rc;
}
