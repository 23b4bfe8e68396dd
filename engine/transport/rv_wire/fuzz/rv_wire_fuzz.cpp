// Every rendezvous, relay and presence datagram reader takes bytes anyone on the network can send.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rv_wire.h"

using namespace kvx::rv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each reader sees the bytes under every type it answers to, so the fuzzer need not guess byte 0.
  std::vector<uint8_t> d(data, data + size);
  static const uint8_t kTypes[] = {kHello, kChallenge, kRegister, kRegistered, kLookup, kLookupAnswer,
                                   kViewerNotice, kMinuteRegister, kMinuteAnswer, kPresenceQuery,
                                   kPresenceReply, kvx::kDgRelayProbe, kvx::kDgRelayAnswer};
  for (uint8_t type : kTypes) {
    if (!d.empty()) d[0] = type;
    Hello h;
    uint8_t token[16];
    Registration reg;
    Registered ok;
    Lookup look;
    LookupAnswer ans;
    ViewerNotice notice;
    MinuteRegistration minutes;
    MinuteAnswer taken;
    PresenceQuery pq;
    PresenceReply pr;
    RelayProbe probe;
    uint8_t cookie[16];
    parse_hello(d.data(), d.size(), &h);
    parse_challenge(d.data(), d.size(), token);
    if (parse_registration(d.data(), d.size(), &reg) && kFrame + reg.signed_len + kSigBytes + 2 != d.size())
      __builtin_trap();
    parse_registered(d.data(), d.size(), &ok);
    if (parse_lookup(d.data(), d.size(), &look) && look.request_len > kMaxRequestData) __builtin_trap();
    if (parse_lookup_answer(d.data(), d.size(), &ans) && ans.candidates.count > kAddrListRoom) __builtin_trap();
    parse_viewer_notice(d.data(), d.size(), &notice);
    if (parse_minute_registration(d.data(), d.size(), &minutes) && (minutes.key_count < 1 || minutes.key_count > kMaxKeys))
      __builtin_trap();
    if (parse_minute_answer(d.data(), d.size(), &taken) && (taken.count < 1 || taken.count > kMaxKeys)) __builtin_trap();
    if (parse_presence_query(d.data(), d.size(), &pq) && (pq.targets.empty() || pq.targets.size() > 32))
      __builtin_trap();
    parse_presence_reply(d.data(), d.size(), &pr);
    parse_relay_probe(d.data(), d.size(), &probe);
    relay_answer_cookie(d.data(), d.size(), cookie);
  }
  return 0;
}
