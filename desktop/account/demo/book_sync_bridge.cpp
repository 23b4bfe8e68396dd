// book-sync-bridge: two desktops of one account against the stand-ins, for a front end's address-book
// layer driven from outside (the web demo of two clients editing at once, and its test). It starts the
// account stand-in over HTTPS and the rendezvous stand-in on loopback, signs both desktops in (the
// first sets the book key up, the second recovers it with the first's recovery code), and registers
// one host with the rendezvous server so that one computer is online.
//
// Then it answers one JSON line on stdout for each JSON line on stdin:
//   {"desk":0|1,"cmd":"book_load"}                               -> the command's answer
//   {"desk":0|1,"cmd":"book_save","expected":n,"book":{...}}     -> the command's answer
//   {"desk":0|1,"cmd":"presence","computers":[{"id","key","address"}]} -> presence_query's answer
// The first line it writes is {"ready":true,"online_key":K} (K: the registered host's key), or
// {"ready":false,"error":text}. Lines that are not JSON objects are answered {"ok":false,"error":...}.
// Other lines on stdout (the stand-in's address) do not start with "{".
#include <poll.h>
#include <sodium.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "demo_desk.h"
#include "quil/account/book.h"
#include "quil/account/dpop.h"
#include "quil/account_server/extras.h"
#include "quil/account_server/server.h"
#include "quil/account_server/sign_in_client.h"
#include "quil/base/hex.h"
#include "quil/desktop/account/book_commands.h"
#include "quil/desktop/account/picture_commands.h"
#include "quil/desktop/engine/presence.h"
#include "quil/platform/net.h"
#include "quil/rendezvous/udp_server.h"
#include "rv_wire.h"

using namespace quil;
using namespace quil::desktop;

namespace {

using demo::ok;
using demo::run;

constexpr const char* kEmail = "two-clients@example.test";
constexpr const char* kPassword = "amber kites over quiet harbours";

using Desk = demo::PasswordDesk;

// Both desktops of the account with the book key: set up on the first, recovered on the second.
bool two_desks(account_server::AccountServer& server, Desk& first, Desk& second, std::string& why) {
  if (!first.sign_in(kEmail, kPassword, true)) return why = "first desktop: sign-in", false;
  if (!ok(run(book_setup(*first.account, first.owner)))) return why = "book_setup", false;
  auto key = run(book_recovery_key(*first.account, first.owner));
  if (!ok(key) || !key->find("recoveryKey")->is_string()) return why = "book_recovery_key", false;
  const std::string code = key->find("recoveryKey")->as_string();
  if (!ok(run(book_recovery_key_saved(*first.account, first.owner, code)))) return why = "recovery key saved", false;
  if (!second.sign_in(kEmail, kPassword, false)) return why = "second desktop: sign-in", false;
  auto client = account_require_client(*first.account).value();
  const std::string account_id = client->owner.lock()->value_or("");
  auto c2 = account_require_client(*second.account).value();
  server.book().set_device(account_id, account::device_jwk_thumbprint(*c2->api.identity), "pending", std::nullopt);
  if (!ok(run(book_recover(*second.account, second.owner, code)))) return why = "book_recover", false;
  return true;
}

// Waits up to two seconds for one datagram.
tl::expected<std::vector<uint8_t>, std::string> receive(net::UdpSocket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return tl::unexpected(std::string("no answer from the rendezvous stand-in"));
  std::vector<uint8_t> buf(2048);
  net::Addr from;
  auto n = s.recv_from(buf.data(), buf.size(), &from);
  if (!n) return tl::unexpected(std::string("receive failed"));
  buf.resize(*n);
  return buf;
}

// A host that says hello and registers, as a running host would: the rendezvous server then counts it
// online. Answers its key in hex.
tl::expected<std::string, std::string> register_host(net::UdpSocket& s, const net::Addr& rv) {
  namespace rvw = kvx::rv;
  uint8_t pk[32], sk[64];
  crypto_sign_keypair(pk, sk);
  std::vector<uint8_t> d(rvw::kHelloSize);
  d.resize(rvw::build_hello(d.data(), d.size(), pk));
  if (!s.send_to(rv, d.data(), d.size())) return tl::unexpected(std::string("hello not sent"));
  auto challenge = receive(s);
  if (!challenge) return tl::unexpected(challenge.error());
  uint8_t token[16];
  if (!rvw::parse_challenge(challenge->data(), challenge->size(), token))
    return tl::unexpected(std::string("no challenge"));
  d.assign(rvw::kMaxRegistration, 0);
  const std::string name = "Workshop";
  size_t n = rvw::build_registration_unsigned(d.data(), d.size(), pk, token, 0, name.data(), name.size(), nullptr, 0);
  uint8_t sig[64];
  crypto_sign_detached(sig, nullptr, d.data() + rvw::kFrame, n - rvw::kFrame, sk);
  d.resize(rvw::finish_registration(d.data(), n, sig, 12));
  if (!s.send_to(rv, d.data(), d.size())) return tl::unexpected(std::string("registration not sent"));
  auto answer = receive(s);
  rvw::Registered reg;
  if (!answer || !rvw::parse_registered(answer->data(), answer->size(), &reg))
    return tl::unexpected(std::string("not registered"));
  sodium_memzero(sk, sizeof sk);
  return hex_encode(pk, sizeof pk);
}

json::Value failure(std::string why) {
  json::Value v;
  v.set("ok", false);
  v.set("error", std::move(why));
  return v;
}

json::Value answer_of(const AccountAnswer& r) { return r ? *r : failure("rejected: " + r.error()); }

// Presence of the listed computers through the rendezvous stand-in, with the account's ticket.
json::Value presence(Desk& d, const json::Value& computers, uint16_t rv_port) {
  std::vector<PresenceTarget> targets;
  std::vector<std::string> ids;
  if (computers.is_array())
    for (const auto& c : computers.as_array()) {
      const json::Value* id = c.find("id");
      const json::Value* key = c.find("key");
      const json::Value* address = c.find("address");
      auto t = presence_target_parse(key && key->is_string() ? key->as_string() : "",
                                     address && address->is_string() ? address->as_string() : "");
      if (!id || !id->is_string() || !t) continue;
      targets.push_back(*t);
      ids.push_back(id->as_string());
    }
  PresenceAsk ask = [rv_port, targets](std::vector<uint8_t> ticket)
      -> asio::awaitable<tl::expected<std::vector<PresenceSeen>, std::string>> {
    tl::expected<std::vector<PresenceSeen>, std::string> out = tl::unexpected(std::string("network"));
    auto found = presence_lookup("127.0.0.1", rv_port, ticket, targets, std::chrono::milliseconds(800));
    if (!found) {
      out = tl::unexpected(found.error());
    } else {
      std::vector<PresenceSeen> seen;
      for (const auto& p : *found) seen.push_back({p.online, p.rtt_ms});
      out = std::move(seen);
    }
    co_return out;
  };
  return answer_of(run(presence_query(*d.account, ids, ask)));
}

void say(const json::Value& v) {
  std::printf("%s\n", json::compact_text(v).c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  demo::DemoStandIn stand_in("quil-book-sync-");
  if (!stand_in.server) return say(failure("account stand-in did not start")), 1;
  auto rv = rendezvous::UdpServer::start(net::Addr::v4(127, 0, 0, 1, 0), {});
  if (!rv) return say(failure("rendezvous stand-in: " + rv.error())), 1;
  auto host_socket = net::UdpSocket::open_at(net::Addr::v4(127, 0, 0, 1, 0));
  if (!host_socket) return say(failure("no socket for the online host")), 1;
  auto online_key = register_host(*host_socket, (*rv)->address());
  if (!online_key) return say(failure(online_key.error())), 1;

  Desk desks[2];
  std::string why;
  if (!two_desks(*stand_in.server, desks[0], desks[1], why)) return say(failure(why)), 1;
  json::Value ready;
  ready.set("ready", true);
  ready.set("online_key", *online_key);
  say(ready);

  for (std::string line; std::getline(std::cin, line);) {
    auto req = json::parse(line);
    if (!req || !req->is_object()) {
      say(failure("not a JSON object"));
      continue;
    }
    const json::Value* desk = req->find("desk");
    const json::Value* cmd = req->find("cmd");
    if (!desk || !desk->is_u64() || desk->as_u64() > 1 || !cmd || !cmd->is_string()) {
      say(failure("bad-request"));
      continue;
    }
    Desk& d = desks[desk->as_u64()];
    const std::string& name = cmd->as_string();
    if (name == "book_load") {
      say(answer_of(run(book_load(*d.account, d.owner))));
    } else if (name == "book_save") {
      const json::Value* expected = req->find("expected");
      const json::Value* book = req->find("book");
      if (!expected || !expected->is_u64() || !book) {
        say(failure("bad-request"));
        continue;
      }
      say(answer_of(run(book_save(*d.account, d.owner, static_cast<int64_t>(expected->as_u64()), *book))));
    } else if (name == "presence") {
      const json::Value* computers = req->find("computers");
      say(presence(d, computers ? *computers : json::Value(), (*rv)->address().port));
    } else {
      say(failure("unknown command"));
    }
  }
  return 0;
}
