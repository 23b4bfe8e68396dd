// Any bytes as the body of every account reply this library reads, as a scanned QR text and as the
// host files and the agent policy. Checks besides "no crash, no leak": a record that reads is written
// back to text that reads as the same record, and the checks and lookups over what was read hold.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "quil/records/account/activity.h"
#include "quil/records/account/book.h"
#include "quil/records/account/host_files.h"
#include "quil/records/account/payload.h"
#include "quil/records/account/problem.h"
#include "quil/records/account/proof.h"
#include "quil/records/account/qr.h"
#include "quil/records/account/sessions.h"
#include "quil/records/account/sign_in.h"
#include "quil/records/account/tokens.h"
#include "round_trip.h"

namespace json = quil::json;
using namespace quil::account;

using quil::account::fuzz::require;
using quil::account::fuzz::round_trip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto p = proof_deserialize(body)) round_trip(*p);
  if (auto c = qr::qr_capabilities_from_json(body)) round_trip(*c);
  if (auto s = qr::qr_started_from_json(body)) round_trip(*s);
  if (auto s = qr::qr_status_from_json(body)) round_trip(*s);
  if (auto p = qr::qr_preview_from_json(body)) {
    round_trip(*p);
    require(qr::qr_preview_to_value(*p).as_object().size() == 7);
  }
  if (auto m = me_from_json(body)) {
    round_trip(*m);
    require(me_from_json(me_to_json_text(*m)).value() == *m);
  }
  if (auto t = tokens_from_json(body)) {
    auto back = tokens_from_json(json::to_text(*t));
    require(back && back->access_token == t->access_token && back->refresh_token == t->refresh_token &&
            back->expires_in == t->expires_in && back->me == t->me && back->qr_book == t->qr_book);
  }
  if (size <= 2048) {
    if (auto q = qr_payload_from_json(text)) require(qr_payload_from_json(payload_write_json(*q)).value() == *q);
  }
  if (auto s = sign_in_from_json(body)) round_trip(*s);
  (void)sign_in_started_from_json(body);
  (void)signup_started_from_json(body);
  (void)signup_verification_from_json(body);
  (void)backup_from_json(body);
  (void)pending_from_json(body);
  (void)verified_from_json(body);
  (void)totp_started_from_json(body);
  (void)reauth_started_from_json(body);
  (void)presence_ticket_from_json(body);
  (void)problem_deserialize(body);

  if (auto b = book_body_from_json(body)) round_trip(*b);
  if (auto k = account_keys_from_json(body)) round_trip(*k);
  if (auto t = trust_from_json(body)) round_trip(*t);
  (void)saved_from_json(body);
  (void)wrapped_from_json(body);
  (void)stored_from_json(body);
  (void)picture_body_from_json(body);
  if (auto d = device_list_from_json(body)) round_trip(*d);
  if (auto f = feed_from_json(body)) round_trip(*f);
  if (auto l = log_from_json(body)) round_trip(*l);
  if (auto m = live_list_from_json(body)) {
    round_trip(*m);
    std::map<std::string, std::string, std::less<>> table;
    if (m->sessions)
      for (const Mark& k : *m->sessions) table.emplace(k.slot, "pc");
    require(live_sessions_from_marks(m->sessions.value_or(std::vector<Mark>{}), table).size() ==
            (m->sessions ? m->sessions->size() : 0));
  }
  if (auto t = ticket_deserialize(body)) round_trip(*t);
  if (auto k = network_keys_deserialize(body)) (void)network_ticket_keys(*k);
  if (auto c = network_keys_ca_deserialize(body)) (void)network_ca_keys_check(std::move(*c));
  if (auto p = agent_policy_from_json(body)) require(agent_policy_from_json(agent_policy_to_json(*p)).value() == *p);
  (void)host_settings_from_json(text);
  if (auto blocks = blocks_from_json(text)) (void)blocks->size();
  if (auto v = json::parse(text)) (void)returning_viewers_from_status(*v);
  return 0;
}
