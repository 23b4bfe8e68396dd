// quil-rendezvous: our rendezvous server and relay on one UDP port, on loopback unless told
// otherwise. It prints "listening on ADDRESS:PORT" once it serves (useful with --port 0) and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

#include "quil/base/clock.h"
#include "quil/rendezvous/udp_server.h"

using namespace quil::rendezvous;

namespace {

constexpr char kUsage[] =
    "usage: quil-rendezvous [options]\n"
    "  --address IP            listen on this address (default 127.0.0.1)\n"
    "  --port N                UDP port (default 21700; 0: any free port)\n"
    "  --relay-address IP:PORT relay address put in answers (default: where it listens)\n"
    "  --relay-rate KBPS       relay rate written into tickets and held to (default 20000; 0: none)\n"
    "  --no-minutes            keep no minute registrations (only numeric ids)\n"
    "  --all-candidates        pass on every announced address, not only 127.0.0.0/8 ones\n"
    "  --require-request       answer lookups without request data with \"no ticket\"\n"
    "  --lookups-per-minute N  per source address (default 600)\n"
    "  --new-keys-per-minute N hosts' keys first heard, per source address (default 600)\n"
    "  --presence-ticket TEXT  accept this presence ticket (repeatable; none given: any)\n"
    "  --host-timeout-ms N     a host not heard for this long is offline (default 45000)\n"
    "  --clock-offset-ms N     skew of the server's wall clock (may be negative)\n"
    "  --impair PATH:SPEC      PATH in, out, h2v, v2h; SPEC e.g. loss=0.05,delay_ms=40,jitter_ms=10,\n"
    "                          reorder=0.02,reorder_ms=15,dup=0.01,rate_kbps=4000,queue_bytes=65536\n"
    "  --seed N                randomness of the impairments\n"
    "  --log FILE              log lines to FILE (default: standard error)\n";

template <typename T>
bool number(std::string_view s, T* out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parse_host_port(std::string_view text, Addr* out) {
  const size_t colon = text.rfind(':');
  uint16_t port = 0;
  if (colon == std::string_view::npos || !number(text.substr(colon + 1), &port)) return false;
  auto ip = quil::net::parse_ip(text.substr(0, colon));
  if (!ip || ip->family != quil::net::Family::v4) return false;
  *out = *ip;
  out->port = port;
  return true;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "quil-rendezvous: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ServerConfig cfg;
  std::string address = "127.0.0.1", log_path;
  uint16_t port = 21700;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string_view v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--no-minutes") {
      cfg.keeps_minutes = false;
    } else if (arg == "--all-candidates") {
      cfg.loopback_candidates = false;
    } else if (arg == "--require-request") {
      cfg.require_request = true;
    } else if (!value(&v)) {
      return fail("missing or unknown option: " + std::string(arg));
    } else if (arg == "--address") {
      address = v;
    } else if (arg == "--port") {
      if (!number(v, &port)) return fail("not a port: " + std::string(v));
    } else if (arg == "--relay-address") {
      if (!parse_host_port(v, &cfg.relay)) return fail("not an IPv4 address and port: " + std::string(v));
    } else if (arg == "--relay-rate") {
      if (!number(v, &cfg.relay_rate_kbps)) return fail("not a rate in kbit/s (0..65535): " + std::string(v));
    } else if (arg == "--lookups-per-minute") {
      if (!number(v, &cfg.lookups_per_minute)) return fail("not a count: " + std::string(v));
    } else if (arg == "--new-keys-per-minute") {
      if (!number(v, &cfg.new_keys_per_minute)) return fail("not a count: " + std::string(v));
    } else if (arg == "--presence-ticket") {
      cfg.presence_tickets.emplace_back(v.begin(), v.end());
    } else if (arg == "--host-timeout-ms") {
      if (!number(v, &cfg.host_timeout_ms)) return fail("not a time: " + std::string(v));
    } else if (arg == "--clock-offset-ms") {
      if (!number(v, &cfg.clock_offset_ms)) return fail("not a time: " + std::string(v));
    } else if (arg == "--seed") {
      if (!number(v, &cfg.seed)) return fail("not a number: " + std::string(v));
    } else if (arg == "--log") {
      log_path = v;
    } else if (arg == "--impair") {
      const size_t colon = v.find(':');
      auto path = parse_path(v.substr(0, colon));
      if (colon == std::string_view::npos || !path) return fail("expected in|out|h2v|v2h:SPEC: " + std::string(v));
      auto imp = parse_impairment(v.substr(colon + 1));
      if (!imp) return fail(imp.error());
      cfg.impair[static_cast<int>(*path)] = *imp;
    } else {
      return fail("unknown option: " + std::string(arg));
    }
  }
  auto ip = quil::net::parse_ip(address);
  if (!ip) return fail("not a numeric address: " + address);
  ip->port = port;

  FILE* log = stderr;
  if (!log_path.empty() && !(log = std::fopen(log_path.c_str(), "a")))
    return fail("cannot open the log " + log_path + ": " + std::strerror(errno));
  std::mutex log_lock;
  cfg.log = [log, &log_lock](std::string_view line) {
    const uint64_t ms = quil::wall_ms();
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm t;
    localtime_r(&secs, &t);
    std::lock_guard lock(log_lock);
    std::fprintf(log, "%04d-%02d-%02d %02d:%02d:%02d.%03u rv     %.*s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, static_cast<unsigned>(ms % 1000), static_cast<int>(line.size()),
                 line.data());
    std::fflush(log);
  };

  // The signals are taken by sigwait below, never by a handler, so the serving thread is not disturbed.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto server = UdpServer::start(*ip, std::move(cfg));
  if (!server) return fail(server.error());
  const Addr at = (*server)->address();
  std::printf("listening on %s:%u\n", quil::net::ip_text(at).c_str(), static_cast<unsigned>(at.port));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*server)->stop();
  if (log != stderr) std::fclose(log);
  return 0;
}
