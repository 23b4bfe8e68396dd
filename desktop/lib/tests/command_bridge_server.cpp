// command-bridge-server: tervane-desktop's command layer for the screen tests in a browser. It starts
// the account server stand-in over HTTPS, builds the account state over a memory keystore pointed at
// it, registers the program's own command bodies with the dispatcher, and listens on a loopback port:
//
//   ws://127.0.0.1:<port>/<token>/bridge        one WebSocket per page. The page sends
//       {"id":n,"cmd":"auth_sign_in","args":{..}} and hears {"id":n,"ok":true,"value":..} or
//       {"id":n,"ok":false,"error":..}; channel messages arrive as
//       {"channel":id,"index":n,"message":..} and the end mark as {"channel":id,"index":n,"end":true}.
//   http://127.0.0.1:<port>/<token>/__test/bridge?email=..[&backup=1]
//       what the mailbox and the authenticator app would show for that e-mail: its account id, the
//       sign-up's e-mail and authenticator codes, the latest reset code, the latest two-factor set-up
//       code, the backup codes (only with backup=1: the stand-in makes them on first ask), and how
//       often hosting was stopped.
//   http://127.0.0.1:<port>/<token>/__test/agent/ask?name=..&path=..&version=..
//       an AI client's first call as the agent server meets it: the approval request goes to the
//       pages ("mcp-approve"), and the call waits for the answer as the pipe's call would.
//   http://127.0.0.1:<port>/<token>/__test/agent/open?request=n&computer=..&agent=..
//       an agent asks the agent server for a computer of the book: the pages hear "mcp-open" as the
//       agent server tells them (their open results go to the real command, which knows no such call).
//   http://127.0.0.1:<port>/<token>/__test/qr/approve   another desktop of the account approves a QR
//       sign-in's scanned text (qr_approver.h).
//   http://127.0.0.1:<port>/<token>/__test/book/slot?id=..   {"slot"}: the live slot of that computer id
//       under this desktop's address-book key (what another device's live lane on it is filed under).
//   http://127.0.0.1:<port>/<token>/__test/rendezvous/online?seed=n   {"key"}: a host with the key made
//       from seed n registers with the rendezvous stand-in (TERVANE_RV) and stays online.
//   http://127.0.0.1:<port>/<token>/__test/...  any other control path, passed on to the stand-in.
//
// The agent server runs here as in agentd: the real service with its policy, journal and pipe (in
// the program's own folder), no computer connected; its "mcp-" events reach every page as
// {"event":name,"payload":..}. Its HOME holds a Codex configuration with comments and a ".cursor"
// folder, so the AI-client set-up has something to show and edit.
//
// The token (random, printed at start) keeps other local users off the bridge. The first line on
// standard output is "command bridge at http://127.0.0.1:<port>/<token>"; the program runs until its
// standard input closes. Commands that need the shell's windows, tray or engine (window buttons, the
// tray's texts, hosting) answer null here and are only counted; every account, update, status and
// notes command runs its real body. The viewer-session commands have stand-ins (view_stand_ins): the
// page's arguments pass the program's own command table first, and each accepted call is listed at
//   http://127.0.0.1:<port>/<token>/__test/views    [{"cmd":..,"id":..,"rect":..}, ..] in order.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/thread_pool.hpp>
#include <httplib.h>

#include "account_bodies.h"
#include "agent_commands.h"
#include "public_commands.h"
#include "client.h"
#include "qr_approver.h"
#include "quil/base/hex.h"
#include "quil/rendezvous/udp_server.h"
#include "quil/account/secret_store.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/base/base64.h"
#include "quil/base/json.h"
#include "shell_commands.h"

namespace {

using namespace quil;
using namespace quil::desktop;

constexpr size_t kHeadLimit = 16 * 1024;
constexpr size_t kMessageLimit = 1 << 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool read_exact(int fd, void* out, size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP request head (and its body, by Content-Length); none when it is cut short or too big.
std::optional<Request> read_request(int fd) {
  std::string head;
  char c;
  while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
    head.push_back(c);
  }
  if (head.find("\r\n\r\n") == std::string::npos) return std::nullopt;
  Request r;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  std::istringstream first(line);
  first >> r.method >> r.target;
  while (std::getline(in, line) && line != "\r") {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    r.headers[lower(line.substr(0, colon))] = value;
  }
  if (auto len = r.headers.find("content-length"); len != r.headers.end()) {
    size_t n = std::strtoull(len->second.c_str(), nullptr, 10);
    if (n > kMessageLimit) return std::nullopt;
    r.body.resize(n);
    if (n && !read_exact(fd, r.body.data(), n)) return std::nullopt;
  }
  return r;
}

void respond(int fd, int status, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + (status < 300 ? " OK" : " Error") +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  write_all(fd, out);
}

std::string query_param(const std::string& query, const std::string& key) {
  std::istringstream in(query);
  std::string pair;
  while (std::getline(in, pair, '&')) {
    auto eq = pair.find('=');
    if (eq != std::string::npos && pair.substr(0, eq) == key) return httplib::detail::decode_url(pair.substr(eq + 1), true);
  }
  return "";
}

// One page's WebSocket: frames read on the connection's thread, answers written from any thread.
class Socket {
public:
  explicit Socket(int fd) : fd_(fd) {}
  int fd() const { return fd_; }
  bool send_frame(uint8_t opcode, std::string_view payload) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      h.push_back(static_cast<char>(payload.size()));
    } else if (payload.size() <= 0xffff) {
      h.push_back(126);
      h.push_back(static_cast<char>(payload.size() >> 8));
      h.push_back(static_cast<char>(payload.size() & 0xff));
    } else {
      h.push_back(127);
      for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((uint64_t(payload.size()) >> (8 * i)) & 0xff));
    }
    std::lock_guard lk(m_);
    return write_all(fd_, h) && write_all(fd_, payload);
  }
  bool send_text(const json::Value& v) { return send_frame(0x1, json::to_text(v)); }

private:
  int fd_;
  std::mutex m_;
};

// Reads one frame: its opcode, whether it ends the message, and its unmasked payload. False on a
// closed connection, an unmasked (client) frame or a payload over the limit.
bool read_frame(int fd, uint8_t& opcode, bool& fin, std::string& payload) {
  uint8_t h[2];
  if (!read_exact(fd, h, 2)) return false;
  fin = h[0] & 0x80;
  opcode = h[0] & 0x0f;
  if (!(h[1] & 0x80)) return false;
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    uint8_t b[2];
    if (!read_exact(fd, b, 2)) return false;
    len = (uint64_t(b[0]) << 8) | b[1];
  } else if (len == 127) {
    uint8_t b[8];
    if (!read_exact(fd, b, 8)) return false;
    len = 0;
    for (uint8_t x : b) len = (len << 8) | x;
  }
  if (len > kMessageLimit) return false;
  uint8_t mask[4];
  if (!read_exact(fd, mask, 4)) return false;
  payload.resize(static_cast<size_t>(len));
  if (len && !read_exact(fd, payload.data(), payload.size())) return false;
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
  return true;
}

std::string websocket_accept(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64_encode(std::span<const uint8_t>(digest, sizeof digest));
}

std::string random_token() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  unsigned char b[16] = {};
  in.read(reinterpret_cast<char*>(b), sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (unsigned char x : b) t += {hex[x >> 4], hex[x & 15]};
  return t;
}

class Bridge;

// The agent server's window events, handed to every page of the bridge.
class PageEvents final : public agent::AgentUiEvents {
public:
  explicit PageEvents(std::function<void(const std::string&, json::Value)> send) : send_(std::move(send)) {}
  void approve_request(const std::string& id, const std::string& name, const std::string& version,
                       const std::string& path) override {
    json::Value v = json::Object{};
    v.set("id", id);
    v.set("name", name);
    v.set("version", version);
    v.set("path", path);
    send_("mcp-approve", std::move(v));
  }
  void status_changed() override { send_("mcp-status", nullptr); }
  void open_request(uint64_t request, const std::string& computer_id, const std::string& agent) override {
    json::Value v = json::Object{};
    v.set("request", request);
    v.set("computer_id", computer_id);
    v.set("agent", agent);
    send_("mcp-open", std::move(v));
  }
  void session_state(const std::string& session, const std::optional<std::string>& agent,
                     const std::string& state) override {
    json::Value v = json::Object{};
    v.set("session", session);
    v.set("agent", agent ? json::Value(*agent) : json::Value(nullptr));
    v.set("state", state);
    send_("mcp-session", std::move(v));
  }
  void close_tab(const std::string& session) override {
    json::Value v = json::Object{};
    v.set("session", session);
    send_("mcp-close", std::move(v));
  }

private:
  std::function<void(const std::string&, json::Value)> send_;
};

// What the agent set-up and the activity log find at start.
void seed_agent_home(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "home" / ".cursor");
  std::filesystem::create_directories(dir / "home" / ".codex");
  std::ofstream(dir / "home" / ".codex" / "config.toml")
      << "# Codex settings\nmodel = \"o4-mini\"\n\n[mcp_servers.docs]\ncommand = \"docs-server\"\n";
  std::filesystem::create_directories(dir / "logs");
  std::ofstream log(dir / "logs" / "agents.log");
  log << R"({"t":"2026-12-15 09.41.07","client":"codex","computer":"Office desktop","session":"s-1","action":"screenshot","args":{},"result":"ok","ms":84})"
      << "\n"
      << R"({"t":"2026-12-15 09.41.12","client":"codex","computer":"Office desktop","session":"s-1","action":"click","summary":"Save","args":{},"result":"ok","ms":40})"
      << "\n"
      << R"({"t":"2026-12-15 09.42.30","client":"codex","computer":"Office desktop","session":"s-1","action":"upload_files","args":{},"result":"denied","ms":3})"
      << "\n";
}

// A host with the key made from `seed` says hello to the rendezvous stand-in at `at` and registers;
// its socket is kept so that it stays the host's. Its key in hexadecimal, empty when it failed.
std::string register_host(uint8_t seed, const net::Addr& at, std::mutex& m, std::vector<net::UdpSocket>& kept) {
  auto sock = net::UdpSocket::open_at(net::Addr::v4(127, 0, 0, 1, 0));
  auto wake = net::WakePair::open();
  if (!sock || !wake) return {};
  rvtest::TestHost host(seed, *sock->local_address());
  auto receive = [&](uint8_t type) -> rvtest::Bytes {
    for (int i = 0; i < 50; ++i) {
      auto ready = net::wait_readable(*sock, *wake, 100'000);
      if (!ready || !ready->socket) continue;
      uint8_t buf[2048];
      net::Addr src;
      auto n = sock->recv_from(buf, sizeof buf, &src);
      if (n && *n > 0 && buf[0] == type) return rvtest::Bytes(buf, buf + *n);
    }
    return {};
  };
  auto hello = host.hello();
  if (!sock->send_to(at, hello.data(), hello.size())) return {};
  auto challenge = receive(rvtest::rv::kChallenge);
  if (!rvtest::rv::parse_challenge(challenge.data(), challenge.size(), host.token)) return {};
  auto registration = host.registration();
  if (!sock->send_to(at, registration.data(), registration.size())) return {};
  if (receive(rvtest::rv::kRegistered).empty()) return {};
  std::lock_guard lk(m);
  kept.push_back(std::move(*sock));
  return hex_encode(host.pk, sizeof host.pk);
}

class Bridge {
public:
  Bridge(Dispatcher& d, account_server::AccountServer& server, std::filesystem::path ca, std::string token)
      : d_(d), server_(server), ca_(std::move(ca)), token_(std::move(token)) {
    d_.set_channel_sink([this](const std::string&, uint64_t id, uint64_t index, std::optional<json::Value> message) {
      json::Value out = json::Object{};
      out.set("channel", json::Value(static_cast<uint64_t>(id)));
      out.set("index", json::Value(static_cast<uint64_t>(index)));
      if (message)
        out.set("message", std::move(*message));
      else
        out.set("end", true);
      // Channel ids are the page's own; every page hears them and keeps those it made.
      std::lock_guard lk(m_);
      for (auto& s : sockets_) s->send_text(out);
    });
  }
  std::atomic<int> host_stops{0};
  // The test controls that need this desktop's account or the rendezvous stand-in.
  std::function<std::string(const std::string&)> slot_of;
  std::function<std::string(uint8_t)> host_online;
  std::shared_ptr<agent::AgentService> agents;
  std::mutex asks_m;
  std::vector<std::thread> asks;

  // An event of the back end to every page.
  void broadcast(const std::string& event, json::Value payload) {
    json::Value out = json::Object{};
    out.set("event", event);
    out.set("payload", std::move(payload));
    std::lock_guard lk(m_);
    for (auto& s : sockets_) s->send_text(out);
  }

  // A viewer-session call the command table accepted (see view_stand_ins).
  void note_view(std::string cmd, const CommandArgs& a) {
    json::Value v = json::Object{};
    v.set("cmd", std::move(cmd));
    for (const char* key : {"id", "rect", "address", "password", "holes", "dim", "key", "value", "viewOnly", "clipboard"})
      if (const json::Value* x = a.value(key); x && !x->is_null()) v.set(key, *x);
    std::lock_guard lk(views_m_);
    views_.push_back(std::move(v));
  }

  void serve(int fd) {
    auto req = read_request(fd);
    if (!req) return;
    const std::string prefix = "/" + token_;
    if (req->target.compare(0, prefix.size() + 1, prefix + "/") != 0) return respond(fd, 404, "{}");
    std::string path = req->target.substr(prefix.size());
    std::string query;
    if (auto q = path.find('?'); q != std::string::npos) query = path.substr(q + 1), path.resize(q);
    if (path == "/bridge" && lower(req->headers["upgrade"]) == "websocket") return websocket(fd, *req);
    if (path == "/__test/bridge") return respond(fd, 200, codes(query));
    if (path == "/__test/agent/ask") return ask(fd, query);
    if (path == "/__test/agent/open") {
      json::Value v = json::Object{};
      v.set("request", static_cast<uint64_t>(std::strtoull(query_param(query, "request").c_str(), nullptr, 10)));
      v.set("computer_id", query_param(query, "computer"));
      v.set("agent", query_param(query, "agent"));
      broadcast("mcp-open", std::move(v));
      return respond(fd, 200, "{}");
    }
    if (path == "/__test/views") {
      std::lock_guard lk(views_m_);
      return respond(fd, 200, json::to_text(json::Value(views_)));
    }
    if (path == "/__test/qr/approve") {
      auto body = json::parse(req->body);
      return body ? respond(fd, 200, bridge_test::qr_approve(server_, *body)) : respond(fd, 400, "{}");
    }
    if (path == "/__test/book/slot" && slot_of) {
      json::Value v = json::Object{};
      v.set("slot", slot_of(query_param(query, "id")));
      return respond(fd, 200, json::to_text(v));
    }
    if (path == "/__test/rendezvous/online" && host_online) {
      auto key = host_online(static_cast<uint8_t>(std::atoi(query_param(query, "seed").c_str())));
      if (key.empty()) return respond(fd, 502, R"({"error":"the host did not register"})");
      json::Value v = json::Object{};
      v.set("key", key);
      return respond(fd, 200, json::to_text(v));
    }
    if (path.rfind("/__test/", 0) == 0) return pass_on(fd, *req, path + (query.empty() ? "" : "?" + query));
    respond(fd, 404, "{}");
  }

private:
  std::mutex views_m_;
  json::Array views_;

  std::string codes(const std::string& query) {
    const std::string email = query_param(query, "email");
    auto& auth = server_.auth();
    const std::string id = server_.account_id(email);
    const auto [signup_code, signup_totp] = auth.signup_codes(email);
    json::Value out = json::Object{};
    out.set("account", id);
    out.set("signup_code", signup_code);
    out.set("signup_totp", signup_totp);
    out.set("reset_code", auth.reset_code(email));
    out.set("setup_code", id.empty() ? std::string() : auth.totp_setup_code(id));
    if (query_param(query, "backup") == "1" && !id.empty()) {
      const auto b = auth.backup_codes(id);
      out.set("backup_codes", json::Value(json::Array(b.begin(), b.end())));
    }
    out.set("host_stops", json::Value(static_cast<uint64_t>(host_stops.load())));
    return json::to_text(out);
  }

  void ask(int fd, const std::string& query) {
    if (!agents) return respond(fd, 503, "{}");
    agent::CallerInfo caller;
    caller.name = query_param(query, "name");
    caller.path = query_param(query, "path");
    caller.version = query_param(query, "version");
    caller.connection = 1;
    std::lock_guard lk(asks_m);
    asks.emplace_back([service = agents, caller] { (void)service->ask_approval(caller); });
    respond(fd, 200, "{}");
  }

  void pass_on(int fd, const Request& req, const std::string& target) {
    httplib::SSLClient cli("127.0.0.1", server_.port());
    cli.set_ca_cert_path(ca_.c_str());
    cli.enable_server_certificate_verification(true);
    // A new account runs the password registration's key stretching in the stand-in: on a busy
    // machine that took longer than the client's default 5 s to answer. The flows' own limit is 120 s.
    cli.set_read_timeout(std::chrono::seconds(60));
    cli.set_write_timeout(std::chrono::seconds(60));
    auto res = req.method == "GET" ? cli.Get(target) : cli.Post(target, req.body, "application/json");
    if (!res) {
      json::Value out;
      out.set("error", "the stand-in did not answer (" + httplib::to_string(res.error()) + ")");
      return respond(fd, 502, json::to_text(out));
    }
    respond(fd, res->status, res->body);
  }

  void websocket(int fd, const Request& req) {
    auto key = req.headers.find("sec-websocket-key");
    if (key == req.headers.end()) return respond(fd, 400, "{}");
    if (!write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + websocket_accept(key->second) + "\r\n\r\n"))
      return;
    auto socket = std::make_shared<Socket>(fd);
    {
      std::lock_guard lk(m_);
      sockets_.push_back(socket);
    }
    std::string message, payload;
    uint8_t opcode = 0, message_op = 0;
    bool fin = false;
    while (read_frame(fd, opcode, fin, payload)) {
      if (opcode == 0x8) {
        socket->send_frame(0x8, payload.substr(0, 2));
        break;
      }
      if (opcode == 0x9) {
        socket->send_frame(0xA, payload);
        continue;
      }
      if (opcode == 0xA) continue;
      if (opcode != 0x0) message.clear(), message_op = opcode;
      if (message.size() + payload.size() > kMessageLimit) break;
      message += payload;
      if (!fin) continue;
      if (message_op == 0x1) invoke(socket, message);
      message.clear();
    }
    std::lock_guard lk(m_);
    std::erase(sockets_, socket);
  }

  // {"id","cmd","args"} to the dispatcher; the answer goes back on the page's socket once it is
  // known. A message that is not such an object is dropped: the page's shim never sends one.
  void invoke(const std::shared_ptr<Socket>& socket, const std::string& text) {
    auto msg = json::parse(text);
    if (!msg || !msg->is_object()) return;
    const json::Value* id = msg->find("id");
    const json::Value* cmd = msg->find("cmd");
    if (!id || !cmd || !cmd->is_string()) return;
    const json::Value* args = msg->find("args");
    Invocation inv{cmd->as_string(), args ? *args : json::Value(json::Object{}), "main"};
    d_.invoke(std::move(inv), Responder([socket, id = *id](CommandResult r) {
                json::Value out = json::Object{};
                out.set("id", id);
                out.set("ok", r.has_value());
                if (r)
                  out.set("value", std::move(*r));
                else
                  out.set("error", std::move(r.error()));
                socket->send_text(out);
              }));
  }

  Dispatcher& d_;
  account_server::AccountServer& server_;
  std::filesystem::path ca_;
  std::string token_;
  std::mutex m_;
  std::vector<std::shared_ptr<Socket>> sockets_;
};

}  // namespace

// The viewer-session commands without an engine. engine_connect tells its steps on the channel: without
// a password it asks for one; the password "wrong password" is refused; any other connects as the
// session "bridge-view".
void view_stand_ins(Dispatcher& d, Bridge& bridge) {
  d.set_body("engine_config", [](const CommandArgs&) -> CommandResult {
    json::Value v = json::Object{};
    v.set("host", false);
    v.set("viewer", true);
    v.set("connect_attempts", true);
    return v;
  });
  d.set_body("engine_connect", [&d, &bridge](const CommandArgs& a) -> CommandResult {
    bridge.note_view("engine_connect", a);
    auto ch = d.channel(a, "onState");
    if (!ch) return command_failure("no channel");
    auto state = [&](const char* name, json::Value detail, const char* path = nullptr) {
      json::Value m = json::Object{};
      m.set("state", name);
      m.set("path", path ? json::Value(path) : json::Value());
      m.set("attempt", json::Value(uint64_t{1}));
      m.set("t_mono_ms", json::Value(uint64_t{0}));
      if (!detail.is_null()) m.set("detail", std::move(detail));
      ch->send(std::move(m));
    };
    auto detail = [](const char* key, json::Value v) {
      json::Value o = json::Object{};
      o.set(key, std::move(v));
      return o;
    };
    const json::Value* password = a.value("password");
    if (!password || password->is_null()) {
      state("resolving", json::Value());
      state("punching", detail("deadline_ms", json::Value(uint64_t{1200})));
      state("auth", detail("auth", json::Value("required")));
    } else if (password->as_string() == "wrong password") {
      state("auth", detail("auth", json::Value("wrong")));
    } else {
      state("securing", json::Value(), "direct");
      state("connected", detail("session_id", json::Value("bridge-view")), "direct");
    }
    ch->end();
    return nullptr;
  });
  for (const char* name : {"engine_surface", "engine_overlays", "engine_session_options", "engine_control", "engine_close",
                           "engine_assistance_cancel", "engine_files_save", "engine_snapshot"})
    d.set_body(name, [&bridge, name](const CommandArgs& a) -> CommandResult {
      bridge.note_view(name, a);
      return nullptr;
    });
  d.set_body("engine_stats", [&bridge](const CommandArgs& a) -> CommandResult {
    bridge.note_view("engine_stats", a);
    json::Value v = json::Object{};
    v.set("frames", json::Value(uint64_t{120}));
    v.set("rtt_ms", json::Value(uint64_t{24}));
    v.set("path", "direct");
    v.set("recv_kbps", json::Value(uint64_t{3200}));
    v.set("loss_rate", json::Value(0.0));
    return v;
  });
}

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("quil-command-bridge-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  // Nothing of the person running the tests is read or written: the program's places are in here.
  ::setenv("HOME", (dir / "home").c_str(), 1);
  for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    ::setenv(var, (dir / "home" / var).c_str(), 1);
  auto server = account_server::AccountServer::start({.ca_file = dir / "ca.pem"});
  if (!server) {
    std::fprintf(stderr, "the account server stand-in did not start: %s\n", server.error().c_str());
    return 1;
  }
  ::setenv("TERVANE_API_URL", (*server)->base_url().c_str(), 1);
  // The presence queries go to a rendezvous stand-in of our own; hosts stay online for the whole run.
  rendezvous::ServerConfig rv_config;
  rv_config.host_timeout_ms = 3'600'000;
  auto rv = rendezvous::UdpServer::start(net::Addr::v4(127, 0, 0, 1, 0), rv_config);
  if (!rv) {
    std::fprintf(stderr, "the rendezvous stand-in did not start: %s\n", rv.error().c_str());
    return 1;
  }
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string((*rv)->address().port)).c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (dir / "ca.pem").c_str(), 1);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }

  int rc = 0;
  {
    account::MemorySecretStore store;
    KeystoreOps keystore{[&store](std::string_view e) { return store.read(e); },
                         [&store](std::string_view e, std::string_view v) { return store.write(e, v); },
                         [&store](std::string_view e) { return store.remove_checked(e); }};
    auto account = account_setup({.keystore = keystore});
    asio::thread_pool runtime(4);
    Dispatcher d(runtime.get_executor());
    const std::string token = random_token();
    Bridge bridge(d, **server, dir / "ca.pem", token);

    account_state_commands_register(d, *account);
    account_commands_register(d, *account, runtime.get_executor(), [&bridge] { ++bridge.host_stops; },
                              [dir] { return tl::expected<std::filesystem::path, std::string>(dir / "cache"); });
    book_commands_register(d, *account);
    std::function<void()> stop_book_streams = book_sync_commands_register(d, *account,
                                {runtime.get_executor(), runtime.get_executor(),
                                 [&bridge](std::string_view event, const json::Value& payload) {
                                   bridge.broadcast(std::string(event), payload);
                                 }});
    PublicState public_state;
    public_state.restart = [] {};
    public_commands_register(d, public_state, nullptr);
    // The agent server, as agentd runs it.
    seed_agent_home(dir);
    agent::McpState mcp;
    mcp.pipe_path = dir / "run" / "agent.sock";
    mcp.log_line = [](const std::string&) {};
    {
      agent::AppShell agents;
      agents.app_data = dir / "data";
      agents.home = dir / "home";
      agents.log_dir = dir / "logs";
      agents.version = "1.0.59";
      agents.ui = std::make_shared<PageEvents>(
          [&bridge](const std::string& event, json::Value payload) { bridge.broadcast(event, std::move(payload)); });
      agents.marker = dir / "run" / "marker";
      std::filesystem::create_directories(dir / "run");
      agent::mcp_setup(mcp, agents);
      bridge.agents = mcp.service();
    }
    agent_commands_register(d, mcp, [dir]() -> std::optional<agent::SetupEnv> {
      return agent::setup_env_linux(dir / "home", dir / "bin" / "quilmar-cli", QUIL_AGENT_RESOURCES, "");
    });
    for (const char* name : {"set_shell_texts", "set_close_to_tray", "window_button", "debug_log", "engine_host_start"})
      d.set_body(name, [](const CommandArgs&) -> CommandResult { return nullptr; });
    d.set_body("engine_host_stop", [&bridge](const CommandArgs&) -> CommandResult {
      ++bridge.host_stops;
      return nullptr;
    });
    view_stand_ins(d, bridge);
    bridge.slot_of = [&account](const std::string& id) {
      auto client = account->client();
      if (!client) return std::string();
      auto key = *client->book_key.lock();
      return key ? account::live_slot_digest(key->span(), id) : std::string();
    };
    std::mutex hosts_m;
    std::vector<net::UdpSocket> hosts;
    bridge.host_online = [&hosts_m, &hosts, at = (*rv)->address()](uint8_t seed) {
      return register_host(seed, at, hosts_m, hosts);
    };

    std::mutex conns_m;
    std::vector<int> conns;
    std::vector<std::thread> threads;
    std::thread acceptor([&] {
      for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;  // the listener was shut down
        }
        std::lock_guard lk(conns_m);
        conns.push_back(fd);
        threads.emplace_back([&bridge, fd] { bridge.serve(fd); ::shutdown(fd, SHUT_RDWR); });
      }
    });
    std::printf("command bridge at http://127.0.0.1:%u/%s\n", unsigned(ntohs(addr.sin_port)), token.c_str());
    std::fflush(stdout);

    // Runs until the test closes our standard input (or goes away).
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    {
      std::lock_guard lk(conns_m);
      for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads) t.join();
    for (int fd : conns) ::close(fd);
    stop_book_streams();
    runtime.join();
    {
      std::lock_guard lk(bridge.asks_m);
      for (auto& t : bridge.asks) t.join();
    }
    bridge.agents.reset();
  }
  ::close(listener);
  server->reset();
  std::filesystem::remove_all(dir);
  return rc;
}
