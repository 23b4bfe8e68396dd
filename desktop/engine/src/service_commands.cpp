#include "quil/desktop/engine/service_commands.h"

#include <array>

#include "quil/base/hex.h"
#include "quil/base/random.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/native.h"

namespace quil::desktop {
namespace {

json::Value command(std::string_view t) {
  json::Value v;
  v.set("t", t);
  return v;
}

void track(json::Value& v, const Tracking& tracking) {
  v.set("command_id", tracking.command_id);
  v.set("connection_generation", tracking.connection_generation);
}

json::Value texts(const std::vector<std::string>& list) {
  json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

template <size_t N>
json::Value byte_array(const std::array<uint8_t, N>& bytes) {
  json::Array a;
  a.reserve(N);
  for (uint8_t b : bytes) a.emplace_back(static_cast<uint64_t>(b));
  return a;
}

json::Value answer_value(const AnswerArgs& a) {
  json::Value v = command("answer");
  v.set("accept", a.accept);
  v.set("perms", texts(a.perms));
  v.set("req", a.req);
  if (a.remember) v.set("remember", *a.remember);
  if (a.viewer_name) v.set("viewer_name", *a.viewer_name);
  return v;
}

}  // namespace

std::string link_line_from_json(const json::Value& v) {
  std::string line = json::compact_text(v);
  line.push_back('\n');
  return line;
}

std::string link_cmd_hello() { return link_line_from_json(command("hello")); }

std::string link_cmd_hello_shown() {
  json::Value v = command("hello");
  v.set("request_shown_v1", true);
  return link_line_from_json(v);
}

std::string link_cmd_activate() { return link_line_from_json(command("activate")); }

std::string link_cmd_set_accept(bool on) {
  json::Value v = command("set_accept");
  v.set("on", on);
  return link_line_from_json(v);
}

std::string link_cmd_set_allow_agents(bool on) {
  json::Value v = command("set_allow_agents");
  v.set("on", on);
  return link_line_from_json(v);
}

std::string link_cmd_set_address_mode(std::string_view mode) {
  json::Value v = command("set_address_mode");
  v.set("mode", mode);
  return link_line_from_json(v);
}

std::string link_cmd_set_blocked(std::span<const host::Key32> keys) {
  json::Array a;
  a.reserve(keys.size());
  for (const auto& k : keys) a.emplace_back(hex_encode(k));
  json::Value v = command("set_blocked");
  v.set("keys", std::move(a));
  return link_line_from_json(v);
}

std::string link_cmd_set_account_blocks(std::string_view expected_account, const std::vector<host::Block>& entries) {
  json::Array a;
  a.reserve(entries.size());
  for (const auto& b : entries) a.push_back(host::blocked_block_to_json(b));
  json::Value v = command("set_account_blocks");
  v.set("entries", std::move(a));
  v.set("expected_account", expected_account);
  return link_line_from_json(v);
}

std::string link_cmd_revoke_returning(std::string_view id) {
  json::Value v = command("revoke_returning");
  v.set("id", id);
  return link_line_from_json(v);
}

std::string link_cmd_set_ticket_keys(std::span<const host::TicketKey> keys) {
  json::Array a;
  a.reserve(keys.size());
  for (const auto& [id, key] : keys) a.emplace_back(json::Array{byte_array(id), byte_array(key)});
  json::Value v = command("set_ticket_keys");
  v.set("keys", std::move(a));
  return link_line_from_json(v);
}

std::string link_cmd_end_session() { return link_line_from_json(command("end_session")); }

std::string link_cmd_end_if_current(std::string_view instance, uint64_t epoch) {
  json::Value v = command("end_session_if_current");
  v.set("epoch", std::to_string(epoch));
  v.set("instance", instance);
  return link_line_from_json(v);
}

SecretBytes link_cmd_set_unattended(const SecretBytes& password, const std::optional<Tracking>& tracking) {
  // Written member by member, in key order, straight into the wiping buffer: no copy of the password
  // is left in memory that goes back to the heap unwiped.
  SecretBytes line;
  line.resize(0);
  json::Writer w(line);
  w.begin_object();
  if (tracking) {
    w.key("command_id");
    w.string(tracking->command_id);
    w.key("connection_generation");
    w.u64(tracking->connection_generation);
  }
  w.key("password");
  w.string(password.view());
  w.key("t");
  w.string("set_unattended");
  w.end_object();
  line.append("\n", 1);
  return line;
}

std::string link_cmd_clear_unattended(const Tracking& tracking) {
  json::Value v = command("clear_unattended");
  track(v, tracking);
  return link_line_from_json(v);
}

std::string link_cmd_device_grants_get(const Tracking& tracking, std::string_view expected_account) {
  json::Value v = command("device_grants");
  track(v, tracking);
  v.set("expected_account", expected_account);
  return link_line_from_json(v);
}

std::string link_cmd_set_device_grant(const Tracking& tracking, std::string_view expected_account, std::string_view id,
                                      uint64_t revision, bool enabled, const std::vector<std::string>& perms) {
  json::Value v = command("set_device_grant");
  track(v, tracking);
  v.set("enabled", enabled);
  v.set("expected_account", expected_account);
  v.set("id", id);
  v.set("perms", texts(perms));
  v.set("revision", revision);
  return link_line_from_json(v);
}

std::string link_cmd_owner_binding(const Tracking& tracking, std::string_view account_id,
                                   const std::map<std::string, uint64_t>& access_floors) {
  json::Value v = command("owner_binding");
  track(v, tracking);
  v.set("account_id", account_id);
  if (!access_floors.empty()) {
    json::Value floors = json::Object{};
    for (const auto& [k, n] : access_floors) floors.set(k, n);
    v.set("access_floors", std::move(floors));
  }
  return link_line_from_json(v);
}

std::string link_cmd_request_shown(const Tracking& tracking, std::string_view req, std::string_view worker_generation,
                                   uint64_t received_us) {
  json::Value v = command("request_shown");
  track(v, tracking);
  v.set("received_us", received_us);
  v.set("req", req);
  v.set("worker_generation", worker_generation);
  return link_line_from_json(v);
}

std::string link_cmd_answer(const AnswerArgs& a) { return link_line_from_json(answer_value(a)); }

std::string link_cmd_answer_tracked(const AnswerArgs& a, const Tracking& tracking) {
  json::Value v = answer_value(a);
  track(v, tracking);
  return link_line_from_json(v);
}

std::string link_command_id() {
  std::array<uint8_t, 32> b;
  random_bytes(b.data(), b.size());
  return hex_encode(b);
}

std::string link_uuid_v4() { return native_uuid_v4(); }

}  // namespace quil::desktop
