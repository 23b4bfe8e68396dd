#include "quil/desktop/engine/incoming.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "quil/base/json/lossy.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/records/host/access_records.h"

namespace quil::desktop {
namespace {

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t add_sat(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A native text field up to its first NUL within `room` bytes, invalid UTF-8 replaced.
std::string field(const char* text, size_t room) {
  return json::lossy_utf8(std::string_view(text, std::find(text, text + room, '\0') - text));
}

void set_queue_size(MainState& m) {
  const auto size = static_cast<uint64_t>(m.queue.size());
  for (auto& q : m.queue) {
    json::Object* o = q.request.if_object();
    auto it = o ? o->find("queue_size") : json::Object::iterator{};
    if (o && it != o->end())
      it->second = json::Value(size);
    else
      q.request.set("queue_size", size);
  }
}

// An `IncomingRequest`'s values, gathered once: the arrival callback (engine thread, locks held)
// makes both the queued tree and the event's text from them, rather than writing the tree out again.
struct RecordFields {
  std::string req;
  const host::VerifiedTicket* ticket = nullptr;
  bool first_contact = true;
  bool in_address_book = false;
  bool temporary = false;
  std::string sas;
  std::string viewer_address;
  std::string viewer_device;
  std::string viewer_from;  // the network address the request came from; left out when unknown
  uint64_t timeout_s = 0;
  uint64_t received_at = 0;
  std::optional<uint64_t> deadline_at;
  std::optional<bool> awaiting_show;  // none: the key is left out
  std::optional<uint64_t> queue_size;
};

RecordFields record_fields(std::string req, const RequestInfo& info, const IncomingViewer& viewer,
                           const IncomingTimes& times) {
  RecordFields f;
  f.req = std::move(req);
  f.ticket = viewer.ticket ? &*viewer.ticket : nullptr;
  f.first_contact = viewer.first_contact;
  f.in_address_book = viewer.in_address_book;
  f.temporary = viewer.temporary;
  f.sas = field(info.code, sizeof info.code);
  f.viewer_address = info.viewer_id == 0 ? std::string() : std::to_string(info.viewer_id);
  f.viewer_device = field(info.viewer_name, sizeof info.viewer_name);
  f.viewer_from = field(info.address, sizeof info.address);
  f.timeout_s = times.timeout_s;
  f.received_at = times.received_at;
  f.deadline_at = times.deadline_at;
  if (!times.deadline_at) f.awaiting_show = true;
  return f;
}

json::Array texts(std::initializer_list<const char*> names) {
  json::Array out;
  out.reserve(names.size());
  for (const char* n : names) out.emplace_back(n);
  return out;
}

// Members are added in byte order, each at the end, as the object keeps them.
json::Value record_tree(const RecordFields& f) {
  json::Object o;
  const auto add = [&o](const char* key, json::Value v) { o.emplace_hint(o.end(), key, std::move(v)); };
  add("account_age_days", f.ticket ? json::Value(static_cast<uint64_t>(f.ticket->account_age_days)) : json::Value());
  if (f.awaiting_show) add("awaiting_show", *f.awaiting_show);
  add("complaints", false);
  if (f.deadline_at) add("deadline_at", *f.deadline_at);
  add("first_contact", f.first_contact);
  add("in_address_book", f.in_address_book);
  add("is_agent", f.ticket && f.ticket->agent);
  json::Array linked;
  linked.emplace_back(texts({"clipboard", "files"}));
  add("linked_perms", std::move(linked));
  if (f.queue_size) add("queue_size", *f.queue_size);
  add("received_at", f.received_at);
  add("req", f.req);
  add("requested_perms", texts({"view", "input", "clipboard", "files"}));
  add("sas", f.sas);
  add("temporary", f.temporary);
  add("timeout_s", f.timeout_s);
  add("viewer_address", f.viewer_address);
  add("viewer_device", f.viewer_device);
  if (!f.viewer_from.empty()) add("viewer_from", f.viewer_from);
  add("viewer_name", f.ticket ? json::Value(f.ticket->name) : json::Value());
  return json::Value(std::move(o));
}

void append_u64(std::string& out, uint64_t v) {
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

// Each appends `key_colon` (the comma, the quoted key and the colon) and then the value.
void append_bool(std::string& out, const char* key_colon, bool b) {
  out += key_colon;
  out += b ? "true" : "false";
}

void append_u64(std::string& out, const char* key_colon, uint64_t v) {
  out += key_colon;
  append_u64(out, v);
}

void append_text(std::string& out, const char* key_colon, std::string_view text) {
  out += key_colon;
  json::write_escaped(out, text);
}

// {"request":…,"type":…,"window":…}: the same bytes as the tree of `record_tree(f)` written
// compactly inside that wrapper (keys in byte order), written straight from the values.
std::string incoming_event_text(const RecordFields& f, const char* type, bool window) {
  std::string out;
  out.reserve(448 + f.req.size() + f.sas.size() + f.viewer_device.size() + f.viewer_from.size() + (f.ticket ? f.ticket->name.size() : 0));
  out += "{\"request\":{\"account_age_days\":";
  if (f.ticket)
    append_u64(out, f.ticket->account_age_days);
  else
    out += "null";
  if (f.awaiting_show) append_bool(out, ",\"awaiting_show\":", *f.awaiting_show);
  out += ",\"complaints\":false";
  if (f.deadline_at) append_u64(out, ",\"deadline_at\":", *f.deadline_at);
  append_bool(out, ",\"first_contact\":", f.first_contact);
  append_bool(out, ",\"in_address_book\":", f.in_address_book);
  append_bool(out, ",\"is_agent\":", f.ticket && f.ticket->agent);
  out += ",\"linked_perms\":[[\"clipboard\",\"files\"]]";
  if (f.queue_size) append_u64(out, ",\"queue_size\":", *f.queue_size);
  append_u64(out, ",\"received_at\":", f.received_at);
  append_text(out, ",\"req\":", f.req);
  out += ",\"requested_perms\":[\"view\",\"input\",\"clipboard\",\"files\"]";
  append_text(out, ",\"sas\":", f.sas);
  append_bool(out, ",\"temporary\":", f.temporary);
  append_u64(out, ",\"timeout_s\":", f.timeout_s);
  append_text(out, ",\"viewer_address\":", f.viewer_address);
  append_text(out, ",\"viewer_device\":", f.viewer_device);
  if (!f.viewer_from.empty()) append_text(out, ",\"viewer_from\":", f.viewer_from);
  if (f.ticket)
    append_text(out, ",\"viewer_name\":", f.ticket->name);
  else
    out += ",\"viewer_name\":null";
  append_text(out, "},\"type\":", type);
  out += window ? ",\"window\":true}" : ",\"window\":false}";
  return out;
}

void queue_gone(MainState& m, const std::string& req, const char* reason) {
  json::Value e;
  e.set("type", "gone");
  e.set("req", req);
  e.set("reason", reason);
  m.queue_event("engine-incoming", json::to_text(e));
}

}  // namespace

std::string incoming_req(std::string_view instance, uint64_t number) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(3 + instance.size() + 16);
  out.append("q-").append(instance).push_back('-');
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(number >> shift) & 15]);
  return out;
}

IncomingTimes incoming_times(uint64_t arrival_us, uint64_t deadline_us, uint64_t now_us, uint64_t now_ms) {
  IncomingTimes t;
  const uint64_t span = sub0(deadline_us, arrival_us);
  t.received_at = sub0(now_ms, sub0(now_us, arrival_us) / 1000);
  if (span <= kIncomingHeldAfterUs) {
    t.deadline_at = add_sat(t.received_at, span / 1000);
    t.timeout_s = span / 1'000'000 + (span % 1'000'000 != 0);
  } else {
    t.timeout_s = kIncomingAnswerSeconds;
  }
  return t;
}

std::string incoming_fingerprint(const RequestInfo& info) {
  return field(info.fingerprint, std::min<size_t>(16, sizeof info.fingerprint));
}

json::Value incoming_request_record(std::string req, const RequestInfo& info, const IncomingViewer& viewer,
                                    const IncomingTimes& times) {
  return record_tree(record_fields(std::move(req), info, viewer, times));
}

tl::expected<host::VerifiedTicket, host::TicketRefusal> native_verify_ticket(const MainState& m,
                                                                             std::span<const uint8_t> ticket,
                                                                             const host::Key32& viewer_pk,
                                                                             uint64_t dialed, uint64_t now_s) {
  const std::optional<uint64_t> host_id = dialed != 0 ? std::optional<uint64_t>(dialed) : host::plus_decimal_u64(m.address);
  if (!host_id || ticket.empty()) return tl::unexpected(host::TicketRefusal::invalid);
  return host::ticket_verify_host(ticket, m.ticket_keys, *host_id, viewer_pk, now_s);
}

tl::expected<host::VerifiedTicket, host::TicketRefusal> incoming_verify_request(const MainState& m,
                                                                                const RequestInfo& info,
                                                                                uint64_t now_s) {
  host::Key32 pk{};
  std::copy(std::begin(info.viewer_key), std::end(info.viewer_key), pk.begin());
  const size_t len = std::min<size_t>(info.extra_len, sizeof info.extra_data);
  return native_verify_ticket(m, std::span<const uint8_t>(info.extra_data, len), pk, info.dialed, now_s);
}

int incoming_queue_arrival(MainState& m, const IncomingArrival& a, const RequestEntry& r, uint64_t now_us,
                           uint64_t now_ms) {
  const std::string fingerprint = incoming_fingerprint(r.info);
  std::optional<std::string_view> account;
  if (a.ticket) account = a.ticket->name;
  if (host::blocked_matches(m.blocked, fingerprint, account)) return 0;
  if (r.request_id == 0 || r.confirmed_us >= r.deadline_us) return 0;

  IncomingViewer viewer;
  viewer.ticket = a.ticket;
  viewer.temporary = a.temporary;
  viewer.in_address_book =
      !fingerprint.empty() && std::any_of(m.pairs.begin(), m.pairs.end(), [&](const Pair& p) { return p.key == fingerprint; });
  const bool known = std::find(m.known_viewers.begin(), m.known_viewers.end(), fingerprint) != m.known_viewers.end();
  viewer.first_contact = fingerprint.empty() || (!known && !viewer.in_address_book);
  const IncomingTimes times = incoming_times(r.confirmed_us, r.deadline_us, now_us, now_ms);

  auto same = std::find_if(m.queue.begin(), m.queue.end(), [&](const IncomingRequest& q) { return q.number == r.request_id; });
  if (same == m.queue.end() && m.queue.size() >= kIncomingQueueLimit) return 0;
  RecordFields f = record_fields(same != m.queue.end() ? same->req : incoming_req(a.instance, r.request_id), r.info,
                                 viewer, times);
  const char* type = "update";
  size_t at = 0;
  if (same != m.queue.end()) {
    // The same request again: new viewer details, the same place, times and surface.
    const json::Value* received = same->request.find("received_at");
    if (received && received->is_u64()) f.received_at = received->as_u64();
    f.timeout_s = kIncomingAnswerSeconds;
    f.deadline_at = same->deadline_at;
    f.awaiting_show = !same->deadline_at;
    f.queue_size = static_cast<uint64_t>(m.queue.size());
    same->ticket = a.ticket;
    same->request = record_tree(f);
    at = static_cast<size_t>(same - m.queue.begin());
  } else {
    f.queue_size = static_cast<uint64_t>(m.queue.size() + 1);
    IncomingRequest q;
    q.req = f.req;
    q.request = record_tree(f);
    q.info = r.info;
    q.ticket = a.ticket;
    q.number = r.request_id;
    q.arrival_us = r.confirmed_us;
    q.deadline_at = times.deadline_at;
    // A burst of requests stays on the surface of the first.
    q.window = m.queue.empty() ? !a.main_focused : m.queue.front().window;
    // Numbers normally rise, so the new request goes last; otherwise before the first higher number
    // (after any equal ones: the order a stable sort gives).
    auto place = std::upper_bound(m.queue.begin(), m.queue.end(), r.request_id,
                                  [](uint64_t n, const IncomingRequest& x) { return n < x.number; });
    at = static_cast<size_t>(place - m.queue.begin());
    m.queue.insert(place, std::move(q));
    type = "incoming";
  }
  set_queue_size(m);
  native_incoming_fill(m);
  m.queue_event("engine-incoming", incoming_event_text(f, type, m.queue[at].window));
  return -1;
}

const char* incoming_gone_reason(uint32_t outcome) {
  switch (outcome) {
    case KVX_OUTCOME_ACCEPTED:
      return "answered";
    case KVX_OUTCOME_REFUSED:
      return "declined";
    case KVX_OUTCOME_TIMED_OUT:
      return "timeout";
    case KVX_OUTCOME_BUSY:
      return "busy";
    case KVX_OUTCOME_FAILED:
      return "activation-failed";
    default:
      return "cancelled";
  }
}

std::string incoming_queue_gone(MainState& m, std::string_view instance, uint64_t number, uint32_t outcome) {
  std::string req = incoming_req(instance, number);
  std::erase_if(m.queue, [&](const IncomingRequest& q) { return q.number == number; });
  set_queue_size(m);
  native_incoming_fill(m);
  queue_gone(m, req, incoming_gone_reason(outcome));
  return req;
}

std::vector<std::string> incoming_queue_clear(MainState& m) {
  std::vector<std::string> reqs;
  std::vector<IncomingRequest> taken;
  taken.swap(m.queue);
  for (const auto& q : taken) {
    queue_gone(m, q.req, "cancelled");
    reqs.push_back(q.req);
  }
  native_incoming_fill(m);
  return reqs;
}

IncomingShownCheck incoming_shown_check(const MainState& m, std::string_view req) {
  if (m.queue.empty() || m.queue.front().req != req) return {};
  const IncomingRequest& head = m.queue.front();
  if (head.deadline_at) return {IncomingShownCheck::done, head.number};
  return {IncomingShownCheck::accept, head.number};
}

uint64_t incoming_wall_deadline(uint64_t deadline_us, uint64_t now_us, uint64_t now_ms) {
  return add_sat(now_ms, sub0(deadline_us, now_us) / 1000);
}

bool incoming_queue_shown(MainState& m, std::string_view req, uint64_t number, uint64_t deadline_at) {
  if (m.queue.empty() || m.queue.front().req != req || m.queue.front().number != number) return false;
  IncomingRequest& head = m.queue.front();
  if (!head.deadline_at) {
    head.deadline_at = deadline_at;
    head.request.set("deadline_at", deadline_at);
    head.request.set("awaiting_show", false);
    head.request.set("timeout_s", kIncomingAnswerSeconds);
  }
  native_incoming_fill(m);
  return true;
}

bool incoming_head_unchanged(const IncomingRequest& queued, const RequestInfo& info) {
  const RequestInfo& q = queued.info;
  const auto data = [](const RequestInfo& i) {
    return std::string_view(reinterpret_cast<const char*>(i.extra_data), std::min<size_t>(i.extra_len, sizeof i.extra_data));
  };
  return info.password_login == 0 && std::equal(std::begin(q.viewer_key), std::end(q.viewer_key), info.viewer_key) &&
         data(q) == data(info) && q.dialed == info.dialed &&
         std::equal(std::begin(q.code), std::end(q.code), info.code);
}

tl::expected<void, std::string> incoming_answer_result(int32_t step, const RequestOutcome& reply, uint64_t head,
                                                       bool accept) {
  const bool agrees = step >= 0 && static_cast<uint32_t>(step) == reply.outcome && reply.request_id == head;
  if (agrees && (accept ? step == KVX_OUTCOME_ACCEPTED && reply.session_id != 0 : step == KVX_OUTCOME_REFUSED))
    return {};
  // A reply about another request, or one that does not agree with the step, says nothing certain.
  if (!agrees && step != KVX_OUTCOME_WITHDRAWN) return tl::unexpected(std::string("request-stale"));
  switch (step) {
    case KVX_OUTCOME_NOT_OLDEST:
      return tl::unexpected(std::string("request-not-head"));
    case KVX_OUTCOME_TIMED_OUT:
      return tl::unexpected(std::string("request-expired"));
    case KVX_OUTCOME_BUSY:
      return tl::unexpected(std::string("host-busy"));
    case KVX_OUTCOME_WITHDRAWN:
      return tl::unexpected(std::string("request-cancelled"));
    default:
      return tl::unexpected(std::string("request-stale"));
  }
}

std::vector<std::string> native_perms_link_clipboard_files(std::vector<std::string> perms) {
  const auto has = [&](std::string_view n) { return std::find(perms.begin(), perms.end(), n) != perms.end(); };
  const bool clipboard = has("clipboard"), files = has("files");
  if (clipboard && !files) perms.emplace_back("files");
  if (files && !clipboard) perms.emplace_back("clipboard");
  return perms;
}

bool perms_has_input(const std::vector<std::string>& perms) {
  return std::find(perms.begin(), perms.end(), "input") != perms.end();
}

bool perms_has_clipboard(const std::vector<std::string>& perms) {
  return std::find(perms.begin(), perms.end(), "clipboard") != perms.end();
}

}  // namespace quil::desktop
