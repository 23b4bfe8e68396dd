// The viewer of the host worker's access-policy demo step (tools/demo/worker-policy.sh). It keeps
// its key in the folder it is given, so the same viewer can be granted and come back.
//   quil-demo-policy-viewer ticket-keys                   the issuer's key list, as set_ticket_keys takes it
//   quil-demo-policy-viewer key <folder>                  this viewer's public key (64 hex digits)
//   quil-demo-policy-viewer connect <port> <address> <folder> [ticket | password <text>]
// "connect" ends when the host ends the session (or after 60 s).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvex/engine.h"
#include "quil/account_server/host_ticket_issuer.h"
#include "quil/base/hex.h"
#include "quil/records/host/store_records.h"

namespace {
std::mutex m;
std::condition_variable cv;
int ups = 0, downs = 0;

Endpoint* open_viewer(const char* folder, uint32_t port) {
  EndpointConfig cfg{};
  cfg.role = 2;
  cfg.rv_host = "127.0.0.1";
  cfg.rv_port = port;
  cfg.data_dir = folder;
  cfg.node_name = "demo-phone";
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
  return ep_create_plain(&cfg);
}
}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "ticket-keys") {
    std::printf("%s\n", quil::host::ticket_keys_write_json({quil::account_server::test_ticket_signer().ticket_key()}).c_str());
    return 0;
  }
  if (mode == "key" && argc == 3) {
    Endpoint* ep = open_viewer(argv[2], 9);
    uint8_t pk[32];
    const bool ok = ep && ep_public_key(ep, pk) == 0;
    if (ok) std::printf("%s\n", quil::hex_encode(pk, sizeof pk).c_str());
    if (ep) ep_destroy(ep);
    return ok ? 0 : 1;
  }
  if (mode != "connect" || argc < 5) {
    std::fprintf(stderr, "usage: quil-demo-policy-viewer ticket-keys | key <folder> | connect <port> <address> <folder> "
                         "[ticket | password <text>]\n");
    return 2;
  }
  Endpoint* ep = open_viewer(argv[4], static_cast<uint32_t>(std::atoi(argv[2])));
  if (!ep) return 1;
  const uint64_t address = std::strtoull(argv[3], nullptr, 10);
  ConnectRequest r{};
  r.address = address;
  r.password = "";
  std::vector<uint8_t> ticket;
  if (argc > 5 && std::strcmp(argv[5], "ticket") == 0) {
    quil::account_server::HostTicketOrder o;
    (void)ep_public_key(ep, o.viewer_pk.data());
    o.host_id = address;
    o.flags = 2;
    o.account_age_days = 30;
    o.name = "Ann";
    const uint64_t now = clock_wall_us() / 1'000'000;
    o.not_before = now - 60;
    o.not_after = now + 600;
    ticket = quil::account_server::host_ticket_issue(o, quil::account_server::test_ticket_signer());
    r.extra_data = ticket.data();
    r.extra_len = ticket.size();
    std::printf("viewer: dialling with a host ticket from the issuer (%zu bytes)\n", ticket.size());
  }
  if (argc > 6 && std::strcmp(argv[5], "password") == 0) {
    r.password = argv[6];
    std::printf("viewer: dialling with the permanent password\n");
  }
  std::fflush(stdout);
  int rc = ep_connect(ep, &r) == 0 ? 0 : 1;
  if (rc == 0) {
    std::unique_lock l(m);
    rc = cv.wait_for(l, std::chrono::seconds(60), [] { return downs > 0; }) ? 0 : 1;
  }
  ep_destroy(ep);
  return rc;
}
