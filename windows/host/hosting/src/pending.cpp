#include "quil/host/hosting/pending.h"

#include <algorithm>
#include <array>
#include <limits>

#include "quil/base/base64.h"
#include "quil/host/hosting/texts.h"

namespace quil::host {

std::string request_name(const std::string& worker_generation, uint64_t id) {
  return "win-" + worker_generation + "-" + std::to_string(id);
}

uint64_t deadline_wall_ms(uint64_t deadline_us, uint64_t now_us, uint64_t now_ms) {
  const uint64_t left_ms = (deadline_us > now_us ? deadline_us - now_us : 0) / 1000;
  return left_ms > std::numeric_limits<uint64_t>::max() - now_ms ? std::numeric_limits<uint64_t>::max()
                                                                 : now_ms + left_ms;
}

json::Value incoming_event_build(const RequestEntry& r, const IncomingFacts& facts, uint64_t now_us, uint64_t now_ms) {
  const RequestInfo& in = r.info;
  json::Value e;
  e.set("t", "incoming");
  e.set("req", request_name(facts.worker_generation, r.request_id));
  e.set("worker_generation", facts.worker_generation);
  e.set("native_received_us", r.confirmed_us);
  e.set("viewer_device", worker_cstr_field_to_string(in.viewer_name, sizeof in.viewer_name));
  e.set("viewer_address", in.viewer_id == 0 ? std::string() : std::to_string(in.viewer_id));
  // Where the request came from: its confirmation answered from there.
  if (std::string from = worker_cstr_field_to_string(in.address, sizeof in.address); !from.empty())
    e.set("viewer_from", std::move(from));
  e.set("key", worker_cstr_field_to_string(in.fingerprint, std::min<size_t>(16, sizeof in.fingerprint)));
  e.set("sas", worker_cstr_field_to_string(in.code, sizeof in.code));
  e.set("first_contact", facts.first_contact);
  e.set("paired", facts.paired);
  e.set("dialed", in.dialed == 0 ? std::string() : std::to_string(in.dialed));
  e.set("ticket", request_data_base64(in.extra_data, in.extra_len));
  e.set("viewer_pk", base64_encode(std::span<const uint8_t>(in.viewer_key, 32)));
  json::Array perms{json::Value("view"), json::Value("input"), json::Value("clipboard")};
  e.set("requested_perms", std::move(perms));
  const uint64_t age_ms = (now_us > r.confirmed_us ? now_us - r.confirmed_us : 0) / 1000;
  e.set("received_at", now_ms > age_ms ? now_ms - age_ms : 0);
  const uint64_t left_us = r.deadline_us > now_us ? r.deadline_us - now_us : 0;
  e.set("timeout_s", (left_us + 999'999) / 1'000'000);
  if (r.deadline_us > r.confirmed_us && r.deadline_us - r.confirmed_us > kHeldAfterUs) {
    e.set("awaiting_show", true);
    e.set("timeout_s", 60);
  } else {
    e.set("deadline_at", deadline_wall_ms(r.deadline_us, now_us, now_ms));
  }
  return e;
}

bool pending_push(RequestsState& q, PendingRequest entry) {
  for (const auto& p : q.pending)
    if (p.id == entry.id) return false;
  if (entry.id == 0 || q.session_up) return false;
  if (q.pending.size() >= kPendingQueueCapacity) return false;
  if (entry.id <= q.pending_floor) return false;
  q.pending.push_back(std::move(entry));
  return true;
}

namespace {

// The members an event gains from its place in the queue, in key order.
struct QueuePlace {
  std::string_view key;
  uint64_t value;
};
std::array<QueuePlace, 3> queue_place(const RequestsState& q, size_t index) {
  return {QueuePlace{"queue_capacity", kPendingQueueCapacity}, QueuePlace{"queue_position", index + 1},
          QueuePlace{"queue_size", q.pending.size()}};
}

}  // namespace

json::Value pending_event(const RequestsState& q, size_t index) {
  json::Value e = q.pending[index].event;
  for (const QueuePlace& m : queue_place(q, index)) e.set(std::string(m.key), m.value);
  return e;
}

std::optional<json::Value> pending_head_event(const RequestsState& q) {
  if (q.pending.empty()) return std::nullopt;
  return pending_event(q, 0);
}

std::string pending_events_text(const RequestsState& q) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (size_t i = 0; i < q.pending.size(); ++i) {
    const json::Value& event = q.pending[i].event;
    const auto place = queue_place(q, i);
    const json::Object* members = event.if_object();
    if (!members) {  // never stored, but then written as pending_event makes it
      w.value(pending_event(q, i));
      continue;
    }
    // The stored members and the queue's merged in key order, the queue's in place of any of the
    // same name: the text compact_text writes for pending_event(q, i), without copying the event.
    w.begin_object();
    size_t next = 0;
    for (const auto& [key, value] : *members) {
      bool replaced = false;
      for (; next < place.size() && place[next].key <= key; ++next) {
        replaced = replaced || place[next].key == key;
        w.key(place[next].key);
        w.u64(place[next].value);
      }
      if (replaced) continue;
      w.key(key);
      w.value(value);
    }
    for (; next < place.size(); ++next) {
      w.key(place[next].key);
      w.u64(place[next].value);
    }
    w.end_object();
  }
  w.end_array();
  return out;
}

void bridge_publish_head(RequestsState& q) {
  // An answer given to an earlier head never applies to a new one.
  q.answer_perms.reset();
  q.answer_remember.reset();
  q.answer_viewer_name.reset();
  q.answer_event.reset();
  auto head = pending_head_event(q);
  if (!head) {
    q.head_event.reset();
    q.head_req.reset();
    q.head_viewer_device.clear();
    q.head_key.clear();
    return;
  }
  const json::Value* req = head->find("req");
  q.head_req = req && req->is_string() ? std::optional<std::string>(req->as_string()) : std::nullopt;
  const json::Value* device = head->find("viewer_device");
  q.head_viewer_device = device && device->is_string() ? device->as_string() : std::string();
  const json::Value* key = head->find("key");
  q.head_key = key && key->is_string() ? key->as_string() : std::string();
  q.head_event = std::move(*head);
}

bool pending_set_awaiting(RequestsState& q, uint64_t id, bool awaiting, std::optional<uint64_t> deadline_ms) {
  auto it = std::find_if(q.pending.begin(), q.pending.end(), [&](const PendingRequest& p) { return p.id == id; });
  if (it == q.pending.end()) return false;
  json::Value& e = it->event;
  const json::Value* was = e.find("awaiting_show");
  const bool was_awaiting = was && was->is_bool() && was->as_bool();
  e.set("awaiting_show", awaiting);
  if (awaiting) {
    if (auto* o = e.if_object()) o->erase("deadline_at");
  } else {
    const json::Value* old = e.find("deadline_at");
    const bool keep = !was_awaiting && old && !old->is_null();
    if (!keep) e.set("deadline_at", deadline_ms ? json::Value(*deadline_ms) : json::Value());
  }
  e.set("timeout_s", 60);
  return true;
}

const PendingRequest* pending_find_by_req(const RequestsState& q, std::string_view req) {
  for (const auto& p : q.pending) {
    const json::Value* r = p.event.find("req");
    if (r && r->is_string() && r->as_string() == req) return &p;
  }
  return nullptr;
}

void pending_remove(RequestsState& q, uint64_t id) {
  std::erase_if(q.pending, [&](const PendingRequest& p) { return p.id == id; });
}

const char* gone_reason(uint32_t outcome) {
  switch (outcome) {
    case KVX_OUTCOME_TIMED_OUT:
      return "timeout";
    case KVX_OUTCOME_BUSY:
      return "busy";
    default:
      return "cancelled";
  }
}

}  // namespace quil::host
