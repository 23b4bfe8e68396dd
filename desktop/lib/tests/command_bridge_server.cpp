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
//   http://127.0.0.1:<port>/<token>/__test/...  any other control path, passed on to the stand-in.
//
// The token (random, printed at start) keeps other local users off the bridge. The first line on
// standard output is "command bridge at http://127.0.0.1:<port>/<token>"; the program runs until its
// standard input closes. Commands that need the shell's windows, tray or engine (window buttons, the
// tray's texts, hosting) answer null here and are only counted; every account, update, status and
// notes command runs its real body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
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
#include "public_commands.h"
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
    if (path.rfind("/__test/", 0) == 0) return pass_on(fd, *req, path + (query.empty() ? "" : "?" + query));
    respond(fd, 404, "{}");
  }

private:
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

  void pass_on(int fd, const Request& req, const std::string& target) {
    httplib::SSLClient cli("127.0.0.1", server_.port());
    cli.set_ca_cert_path(ca_.c_str());
    cli.enable_server_certificate_verification(true);
    auto res = req.method == "GET" ? cli.Get(target) : cli.Post(target, req.body, "application/json");
    if (!res) return respond(fd, 502, R"({"error":"the stand-in did not answer"})");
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
    PublicState public_state;
    public_state.restart = [] {};
    public_commands_register(d, public_state, nullptr);
    for (const char* name : {"set_shell_texts", "set_close_to_tray", "window_button", "debug_log", "engine_host_start"})
      d.set_body(name, [](const CommandArgs&) -> CommandResult { return nullptr; });
    d.set_body("engine_host_stop", [&bridge](const CommandArgs&) -> CommandResult {
      ++bridge.host_stops;
      return nullptr;
    });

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
    runtime.join();
  }
  ::close(listener);
  server->reset();
  std::filesystem::remove_all(dir);
  return rc;
}
