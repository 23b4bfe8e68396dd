// What the desktop reads of the host worker's lines: the messages, the replies' readers, the host
// status and the incoming request built from them. Pure functions on values.
#include <algorithm>
#include <limits>
#include <set>

#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/records/host/access_records.h"

namespace quil::desktop {
namespace {

const json::Value* member(const json::Value* o, std::string_view key) { return o ? o->find(key) : nullptr; }

std::string text_or(const json::Value* v, std::string_view fallback) {
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

bool flag_or(const json::Value* v, bool fallback) { return v && v->is_bool() ? v->as_bool() : fallback; }

bool is_true(const json::Value* v) { return v && v->is_bool() && v->as_bool(); }

json::Value all_perms() { return json::Array{"view", "input", "clipboard", "files"}; }

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

HostMessage answer_result_of(const json::Value& v) {
  AnswerResult r;
  const json::Value* id = v.find("command_id");
  const json::Value* gen = v.find("connection_generation");
  const json::Value* req = v.find("req");
  const json::Value* code = v.find("code");
  const json::Value* epoch = v.find("session_epoch");
  if (!id || !id->is_string() || !gen || !gen->is_u64() || !req || !req->is_string() || !code || !epoch)
    return msg::Invalid{};
  r.command_id = id->as_string();
  r.connection_generation = gen->as_u64();
  r.req = req->as_string();
  if (code->is_i64()) {
    r.code = code->as_i64();
  } else if (code->is_u64() && code->as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    r.code = static_cast<int64_t>(code->as_u64());
  } else {
    return msg::Invalid{};
  }
  if (epoch->is_u64()) {
    r.session_epoch = epoch->as_u64();
  } else if (epoch->is_string()) {
    auto n = host::plus_decimal_u64(epoch->as_string());
    if (!n) return msg::Invalid{};
    r.session_epoch = *n;
  } else {
    return msg::Invalid{};
  }
  return r;
}

}  // namespace

bool grant_id_valid(std::string_view id) { return id.size() == 66 && id.starts_with("g-") && records::is_lower_hex64(id.substr(2)); }

bool perm_known(std::string_view p) { return p == "view" || p == "input" || p == "clipboard" || p == "files"; }

namespace {

// One client of a device-grants listing against the listing's rules.
bool grant_client_valid(const json::Value& c, std::set<std::string, std::less<>>& ids) {
  const json::Object* o = c.if_object();
  if (!o) return false;
  const json::Value* id = c.find("id");
  if (!id || !id->is_string() || !grant_id_valid(id->as_string()) || !ids.insert(id->as_string()).second) return false;
  const json::Value* enabled = c.find("enabled");
  const json::Value* revision = c.find("revision");
  if (!enabled || !enabled->is_bool() || !revision || !revision->is_u64()) return false;
  if (enabled->as_bool() && revision->as_u64() == 0) return false;
  for (const auto& [k, v] : *o) {
    static constexpr std::string_view kAllowed[] = {"id", "name", "device", "since", "enabled", "revision", "perms"};
    if (std::find(std::begin(kAllowed), std::end(kAllowed), k) == std::end(kAllowed)) return false;
  }
  for (std::string_view k : {"name", "device", "since"}) {
    const json::Value* t = c.find(k);
    if (!t || !t->is_string() || t->as_string().size() > 4096) return false;
  }
  const json::Value* perms = c.find("perms");
  if (!perms || !perms->is_array()) return false;
  const json::Array& p = perms->as_array();
  if (p.empty() || p.size() > 4) return false;
  bool view = false;
  for (const json::Value& e : p) {
    if (!e.is_string() || !perm_known(e.as_string())) return false;
    view = view || e.as_string() == "view";
  }
  return view;
}

}  // namespace

HostMessage service_parse_message(std::string_view line) {
  auto parsed = json::parse(trim(line));
  if (!parsed || !parsed->is_object()) return msg::Invalid{};
  const json::Value* t = parsed->find("t");
  if (!t || !t->is_string()) return msg::Invalid{};
  const std::string word = t->as_string();
  if (word == "status") return msg::Status{std::move(*parsed)};
  if (word == "incoming") return msg::Incoming{std::move(*parsed)};
  if (word == "incoming_gone")
    return msg::IncomingGone{text_or(parsed->find("req"), ""), text_or(parsed->find("reason"), "cancelled")};
  if (word == "notice") {
    const json::Value* what = parsed->find("what");
    if (!what || !what->is_string()) return msg::Other{};
    return msg::Notice{what->as_string()};
  }
  if (word == "security") {
    if (auto note = host::security_note_from_value(*parsed)) return std::move(*note);
    return msg::Invalid{};
  }
  if (word == "session_ended") {
    if (auto end = host::session_end_from_value(*parsed)) return std::move(*end);
    return msg::Invalid{};
  }
  if (word == "answer_result") return answer_result_of(*parsed);
  if (word == "access_policy" || word == "password_result" || word == "request_shown_result" ||
      word == "owner_binding_result" || word == "device_grants_result" || word == "assistance_result") {
    auto ev = records::host_pipe_reply_from_value(std::move(*parsed));
    if (!ev) return msg::Invalid{};
    if (auto* p = std::get_if<records::AccessPolicy>(&*ev)) return std::move(*p);
    return std::get<records::HostReply>(std::move(*ev));
  }
  return msg::Other{};
}

tl::expected<void, std::string> link_reply_error_code(const records::PasswordReply& r, bool expect_enabled) {
  if (!r.error) {
    if (r.enabled == expect_enabled) return {};
    return tl::unexpected(std::string("host-password-unavailable"));
  }
  static constexpr std::string_view kPassed[] = {"admin-required", "host-password-unavailable",
                                                 "host-password-save-failed", "password-invalid"};
  if (std::find(std::begin(kPassed), std::end(kPassed), *r.error) != std::end(kPassed))
    return tl::unexpected(*r.error);
  return tl::unexpected(std::string("host-password-unavailable"));
}

tl::expected<json::Value, std::string> link_device_grants_reply(const records::DeviceGrantsReply& r) {
  if (r.error) {
    static constexpr std::string_view kPassed[] = {
        "device-not-paired",   "device-grant-stale",        "invalid-device-grant",     "device-grant-revision",
        "device-grant-capacity", "invalid-device-grants",   "device-grants-unavailable", "device-grants-save-failed",
        "device-grant-owner-changed", "device-grants-apply-failed"};
    if (std::find(std::begin(kPassed), std::end(kPassed), *r.error) != std::end(kPassed))
      return tl::unexpected(*r.error);
    return tl::unexpected(std::string("device-grants-unavailable"));
  }
  const auto invalid = [] { return tl::unexpected(std::string("invalid-device-grants")); };
  if (!r.snapshot || !r.snapshot->is_object()) return invalid();
  const json::Value& s = *r.snapshot;
  const json::Value* clients = s.find("clients");
  const json::Value* available = s.find("available");
  if (!clients || !clients->is_array() || !available || !available->is_bool()) return invalid();
  if (clients->as_array().size() > 161) return invalid();
  for (const auto& [k, v] : s.as_object())
    if (k != "clients" && k != "linked_perms" && k != "available") return invalid();
  if (!available->as_bool() && !clients->as_array().empty()) return invalid();
  if (const json::Value* linked = s.find("linked_perms");
      linked && *linked != json::Value(json::Array{json::Value(json::Array{"clipboard", "files"})}))
    return invalid();
  std::set<std::string, std::less<>> ids;
  for (const json::Value& c : clients->as_array())
    if (!grant_client_valid(c, ids)) return invalid();
  return s;
}

tl::expected<std::optional<records::OwnerBinding>, std::string> link_owner_binding_reply(
    const records::OwnerBindingReply& r, const std::optional<std::string>& expected_host_key) {
  if (r.error) {
    static constexpr std::string_view kPassed[] = {"invalid-owner-binding", "invalid-owner-bindings",
                                                   "owner-binding-read-failed", "owner-binding-write-failed",
                                                   "owner-binding-alias-capacity"};
    if (std::find(std::begin(kPassed), std::end(kPassed), *r.error) != std::end(kPassed))
      return tl::unexpected(*r.error);
    return tl::unexpected(std::string("owner-binding-unavailable"));
  }
  if (!r.binding) return std::optional<records::OwnerBinding>();
  const records::OwnerBinding& b = *r.binding;
  const bool ok = b.account_id == r.account_id && records::is_lower_hex64(b.host_key) &&
                  b.secret.size() == 64 && records::is_lower_hex64(b.secret.view()) && b.platform == "windows" &&
                  (!b.incoming_mode || *b.incoming_mode == "on-request" || *b.incoming_mode == "unattended") &&
                  b.name.size() <= 4096 &&
                  (!expected_host_key || (expected_host_key->size() == 64 && *expected_host_key == b.host_key));
  if (!ok) return tl::unexpected(std::string("invalid-owner-binding"));
  return r.binding;
}

std::optional<ViewerIdentity> link_viewer_identity(const json::Value& m) {
  const json::Value* pk = m.find("viewer_pk");
  if (!pk || !pk->is_string()) return std::nullopt;
  auto key = base64_decode(pk->as_string());
  if (!key || key->size() != 32) return std::nullopt;
  ViewerIdentity id;
  std::copy(key->begin(), key->end(), id.viewer_pk.begin());
  if (const json::Value* t = m.find("ticket"); t && t->is_string()) {
    auto ticket = base64_decode(t->as_string());
    if (!ticket) return std::nullopt;
    id.ticket = std::move(*ticket);
  }
  if (const json::Value* d = m.find("dialed")) {
    if (d->is_u64())
      id.dialed = d->as_u64();
    else if (d->is_string())
      id.dialed = host::plus_decimal_u64(d->as_string()).value_or(0);
  }
  return id;
}

std::string link_host_status_text(const json::Value* snapshot, const std::optional<CheckedAccount>& account) {
  // Written member by member in key order: the status goes out after every status line, so it is
  // not built as a value first.
  const json::Value* s = snapshot && snapshot->is_object() ? snapshot : nullptr;
  std::string out;
  out.reserve(512);
  json::Writer w(out);
  auto text_member = [&](std::string_view k, const json::Value* v) {
    if (v && v->is_string()) {
      w.key(k);
      w.string(v->as_string());
    }
  };
  w.begin_object();
  w.key("accept_requests");
  w.boolean(flag_or(member(s, "accept_requests"), false));
  w.key("address");
  const json::Value* address = member(s, "address");
  w.string(address && address->is_string() ? std::string_view(address->as_string()) : std::string_view());
  const json::Value* mode = member(s, "address_mode");
  const bool rotating = mode && mode->is_string() && mode->as_string() == "rotating";
  w.key("address_mode");
  w.string(rotating ? "rotating" : "fixed");
  w.key("address_rotates_at");
  const json::Value* rotates = member(s, "address_rotates_at");
  if (rotating && rotates)
    w.value(*rotates);
  else
    w.null();
  w.key("allow_agents");
  w.boolean(flag_or(member(s, "allow_agents"), true));
  text_member("assistance_id", member(s, "assistance_id"));
  const json::Value* caps = member(s, "capabilities");
  const bool queue = flag_or(member(caps, "queue_v1"), false);
  uint64_t capacity = 1;
  if (const json::Value* c = member(caps, "pending_capacity"); queue && c && c->is_u64())
    capacity = std::clamp<uint64_t>(c->as_u64(), 1, 4);
  w.key("capabilities");
  w.begin_object();
  w.key("answer_result_v1");
  w.boolean(flag_or(member(caps, "answer_result_v1"), false));
  w.key("pending_capacity");
  w.u64(capacity);
  w.key("queue_v1");
  w.boolean(queue);
  w.end_object();
  text_member("host_key", member(s, "host_key"));
  w.key("incoming_mode");
  w.string(is_true(member(s, "unattended")) ? "unattended" : "on-request");
  w.key("online");
  w.boolean(flag_or(member(s, "online"), false));
  text_member("permanent_id", member(s, "permanent_id"));
  w.key("permissions");
  w.begin_object();
  w.key("accessibility");
  w.boolean(true);
  w.key("screen_recording");
  w.boolean(true);
  w.end_object();
  // No source names a region; the round trip is the worker's engine's own measure, while online.
  w.key("region");
  w.null();
  w.key("rtt_ms");
  const json::Value* rtt = member(s, "rtt_ms");
  if (flag_or(member(s, "online"), false) && rtt && rtt->is_u64() && rtt->as_u64() <= UINT32_MAX)
    w.u64(rtt->as_u64());
  else
    w.null();
  if (const json::Value* session = member(s, "session"); session && session->is_object()) {
    w.key("session");
    w.begin_object();
    w.key("agent");
    w.boolean(account ? account->agent : false);
    const json::Value* agent_name = session->find("agent_name");
    w.key("agent_name");
    w.string(agent_name && agent_name->is_string() ? std::string_view(agent_name->as_string()) : std::string_view());
    for (std::string_view k : {"epoch", "instance"})
      if (const json::Value* v = session->find(k); v && v->is_string() && !v->as_string().empty()) {
        w.key(k);
        w.string(v->as_string());
      }
    w.key("perms");
    if (const json::Value* perms = session->find("perms"); perms && perms->is_array())
      w.value(*perms);
    else
      w.value(all_perms());
    const json::Value* since = session->find("since");
    w.key("since");
    w.string(since && since->is_string() ? std::string_view(since->as_string()) : std::string_view());
    const json::Value* device_v = session->find("viewer_device");
    const std::string_view device =
        device_v && device_v->is_string() ? std::string_view(device_v->as_string()) : std::string_view();
    w.key("viewer_device");
    w.string(device);
    std::string_view name;
    if (account) {
      name = account->account;
    } else if (const json::Value* n = session->find("viewer_name"); n && n->is_string()) {
      name = n->as_string();
    }
    w.key("viewer_name");
    w.string(name.empty() ? device : name);
    w.end_object();
  }
  if (is_true(member(s, "temporary"))) {
    w.key("temporary");
    w.boolean(true);
  }
  text_member("worker_generation", member(s, "worker_generation"));
  w.end_object();
  return out;
}

json::Value link_host_status_from_json(const json::Value* snapshot, const std::optional<CheckedAccount>& account) {
  auto v = json::parse(link_host_status_text(snapshot, account));
  return v ? std::move(*v) : json::Value(json::Object{});
}

json::Value link_incoming_from_json(const json::Value& m, const std::optional<host::VerifiedTicket>& ticket) {
  json::Value r = json::Object{};
  r.set("req", text_or(m.find("req"), ""));
  if (ticket) {
    r.set("viewer_name", ticket->name);
    r.set("account_age_days", static_cast<uint64_t>(ticket->account_age_days));
  } else {
    const json::Value* email = m.find("helper_email");
    if (is_true(m.find("temporary")) && is_true(m.find("helper_verified")) && email && email->is_string())
      r.set("viewer_name", *email);
    else
      r.set("viewer_name", json::Value());
    r.set("account_age_days", json::Value());
  }
  r.set("first_contact", flag_or(m.find("first_contact"), true));
  r.set("sas", text_or(m.find("sas"), ""));
  const json::Value* requested = m.find("requested_perms");
  r.set("requested_perms", requested && requested->is_array() ? *requested : all_perms());
  // One list inside a list: the inner Value spelled out, since clang reads an Array braced alone
  // inside an Array's braces as a copy of it, not as its one element.
  r.set("linked_perms", json::Array{json::Value(json::Array{"clipboard", "files"})});
  r.set("is_agent", ticket ? ticket->agent : false);
  r.set("viewer_address", text_or(m.find("viewer_address"), ""));
  r.set("viewer_device", text_or(m.find("viewer_device"), ""));
  if (const json::Value* from = m.find("viewer_from"); from && from->is_string()) r.set("viewer_from", *from);
  r.set("in_address_book", flag_or(m.find("paired"), false));
  r.set("complaints", false);
  const json::Value* timeout = m.find("timeout_s");
  r.set("timeout_s", timeout && timeout->is_u64() ? timeout->as_u64() : uint64_t{60});
  for (std::string_view k : {"received_at", "deadline_at", "queue_size", "queue_position", "queue_capacity",
                             "temporary", "assistance_id", "remember_allowed", "awaiting_show"})
    if (const json::Value* v = m.find(k)) r.set(k, *v);
  return r;
}

json::Value link_window_payload(const json::Value& request, bool rotating, bool fresh) {
  json::Value p = json::Object{};
  p.set("request", request);
  p.set("rotating", rotating);
  const json::Value* size = request.find("queue_size");
  const uint64_t n = size && size->is_u64() ? size->as_u64() : 1;
  p.set("queued", n > 0 ? n - 1 : 0);
  const json::Value* received = request.find("received_at");
  if (fresh)
    p.set("received_at", received && received->is_u64() ? received->as_u64() : wall_us() / 1'000'000 * 1000);
  else
    p.set("received_at", received ? *received : json::Value());
  const json::Value* deadline = request.find("deadline_at");
  p.set("deadline_at", deadline ? *deadline : json::Value());
  return p;
}

std::optional<std::string> link_answer_error(const AnswerResult& r, bool accepted) {
  switch (r.code) {
    case 0:
      if (accepted && r.session_epoch != 0) return std::nullopt;
      return "host-activation-failed";
    case 1:
      if (!accepted) return std::nullopt;
      return "host-activation-failed";
    case 2:
    case 4:
    case 5:
    case 7:
      return "request-gone";
    case 3:
      return "request-not-head";
    default:
      return "host-activation-failed";
  }
}

}  // namespace quil::desktop
