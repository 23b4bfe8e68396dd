#include "quil/records/desktop/host_pipe.h"

namespace quil::records {
namespace {

// Overwrites every text inside a value before it is released: an owner binding's line carries the
// owner-discovery secret, and the binding keeps its own wiping copy.
void wipe_texts(json::Value& v) {
  if (v.is_string()) {
    std::string& s = v.as_string();
    quil::secure_zero(s.data(), s.capacity());
  } else if (v.is_array()) {
    for (json::Value& e : v.as_array()) wipe_texts(e);
  } else if (json::Object* o = v.if_object()) {
    for (auto& [k, e] : *o) wipe_texts(e);
  }
}

template <typename T>
std::optional<HostPipeEvent> reply_of(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::nullopt;
  return HostPipeEvent(HostReply(std::move(*r)));
}

}  // namespace

std::optional<HostPipeEvent> host_pipe_reply_from_value(json::Value line) {
  json::Object* o = line.if_object();
  if (!o) return std::nullopt;
  const auto t_it = o->find("t");
  if (t_it == o->end() || !t_it->second.is_string()) return std::nullopt;
  const std::string t = t_it->second.as_string();
  // These three take the whole object: `t` is one of the keys they ignore.
  if (t == "assistance_result") return reply_of<AssistanceReply>(line);
  if (t == "device_grants_result") return reply_of<DeviceGrantsReply>(line);
  if (t == "owner_binding_result") {
    auto r = reply_of<OwnerBindingReply>(line);
    wipe_texts(line);
    return r;
  }
  // These refuse unknown keys, so `t` goes first.
  o->erase(t_it);
  if (t == "password_result") return reply_of<PasswordReply>(line);
  if (t == "request_shown_result") return reply_of<RequestShownReply>(line);
  if (t == "access_policy") {
    auto p = json::from_value<AccessPolicy>(line);
    if (!p || !access_policy_usable(*p)) return std::nullopt;
    return HostPipeEvent(std::move(*p));
  }
  return std::nullopt;
}

std::optional<HostPipeEvent> host_pipe_reply_parse(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  return host_pipe_reply_from_value(std::move(*v));
}

const std::string& reply_command_id(const HostReply& reply) {
  return std::visit([](const auto& r) -> const std::string& { return r.command_id; }, reply);
}

uint64_t reply_generation(const HostReply& reply) {
  return std::visit([](const auto& r) { return r.connection_generation; }, reply);
}

bool reply_agrees(const Expect& expect, const HostReply& reply) {
  if (expect.index() != reply.index()) return false;
  switch (static_cast<ReplyKind>(reply.index())) {
    case ReplyKind::password:
      return true;
    case ReplyKind::assistance: {
      const auto& e = std::get<AssistanceWait>(expect);
      const auto& r = std::get<AssistanceReply>(reply);
      return r.operation == e.operation && r.authority_nonce == e.authority_nonce;
    }
    case ReplyKind::device_grants: {
      const auto& e = std::get<DeviceGrantsWait>(expect);
      const auto& r = std::get<DeviceGrantsReply>(reply);
      return r.account_id == e.account_id && r.operation == e.operation;
    }
    case ReplyKind::owner_binding:
      return std::get<OwnerBindingReply>(reply).account_id == std::get<OwnerBindingWait>(expect).account_id;
    case ReplyKind::request_shown: {
      const auto& e = std::get<RequestShownWait>(expect);
      const auto& r = std::get<RequestShownReply>(reply);
      return r.req == e.req && r.worker_generation == e.worker_generation && r.received_us == e.received_us;
    }
  }
  return false;
}

}  // namespace quil::records
