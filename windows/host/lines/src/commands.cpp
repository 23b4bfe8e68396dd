#include "quil/host/commands.h"

#include <array>
#include <utility>

namespace quil::host {
namespace {

using json::Object;
using json::Value;

const Value* member(const Object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

bool text_within(const std::string& s, size_t max) { return !s.empty() && s.size() <= max; }

std::optional<bool> required_flag(const Object& o, std::string_view key) {
  const Value* v = member(o, key);
  if (!v || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

const std::string* required_text(const Object& o, std::string_view key) {
  const Value* v = member(o, key);
  return v ? v->if_string() : nullptr;
}

// Both members absent: no address (nullopt inside); both present and well formed: the address;
// anything else refuses the line (outer nullopt).
std::optional<std::optional<ReplyAddress>> optional_reply(const Object& o) {
  const Value* id = member(o, "command_id");
  const Value* gen = member(o, "connection_generation");
  if (!id && !gen) return std::optional<ReplyAddress>();
  if (!id || !gen || !id->is_string() || !gen->is_u64()) return std::nullopt;
  if (!reply_address_valid(id->as_string(), gen->as_u64())) return std::nullopt;
  return std::optional<ReplyAddress>(ReplyAddress{id->as_string(), gen->as_u64()});
}

// Decimal digits after at most one "+", 1 to 2^64-1; leading zeros allowed.
std::optional<uint64_t> epoch_of(std::string_view s) {
  auto v = plus_decimal_u64(s);
  if (v == uint64_t{0}) return std::nullopt;
  return v;
}

std::optional<ReplyAddress> strict_reply(std::string command_id, uint64_t generation) {
  if (!reply_address_valid(command_id, generation)) return std::nullopt;
  return ReplyAddress{std::move(command_id), generation};
}

// ---- loose commands ----

HostCommand hello(const Object& o) {
  const Value* v = member(o, "request_shown_v1");
  return cmd::Hello{v && v->is_bool() && v->as_bool()};
}

template <typename C>
HostCommand switch_command(const Object& o) {
  auto on = required_flag(o, "on");
  if (!on) return cmd::Unparsable{};
  return C{*on};
}

HostCommand set_address_mode(const Object& o) {
  const std::string* mode = required_text(o, "mode");
  if (!mode || (*mode != "fixed" && *mode != "rotating")) return cmd::Unparsable{};
  return cmd::SetAddressMode{*mode == "rotating"};
}

HostCommand set_blocked(const Object& o) {
  const Value* keys = member(o, "keys");
  if (!keys || !keys->is_array()) return cmd::Unparsable{};
  cmd::SetBlocked out;
  for (const Value& e : keys->as_array())
    if (const std::string* s = e.if_string())
      if (auto k = pairs_parse_key_hex(*s)) out.keys.push_back(*k);
  return out;
}

HostCommand revoke_returning(const Object& o) {
  const std::string* id = required_text(o, "id");
  if (!id) return cmd::Unparsable{};
  return cmd::RevokeReturning{*id};
}

HostCommand end_session_if_current(const Object& o) {
  const std::string* instance = required_text(o, "instance");
  const std::string* epoch_text = required_text(o, "epoch");
  if (!instance || !epoch_text || !text_within(*instance, kMaxIdBytes)) return cmd::Unparsable{};
  auto epoch = epoch_of(*epoch_text);
  if (!epoch) return cmd::Unparsable{};
  return cmd::EndSessionIfCurrent{*instance, *epoch};
}

HostCommand answer(const Object& o) {
  auto reply = optional_reply(o);
  const std::string* req = required_text(o, "req");
  auto accept = required_flag(o, "accept");
  if (!reply || !req || !accept) return cmd::Unparsable{};
  cmd::Answer out;
  out.reply = std::move(*reply);
  out.req = *req;
  out.accept = *accept;
  if (const Value* perms = member(o, "perms"); perms && perms->is_array())
    for (const Value& e : perms->as_array())
      if (const std::string* s = e.if_string()) out.perms.push_back(*s);
  if (const Value* r = member(o, "remember"); r && r->is_bool()) out.remember = r->as_bool();
  if (const Value* n = member(o, "viewer_name"); n && n->is_string() && !n->as_string().empty())
    out.viewer_name = n->as_string();
  return out;
}

HostCommand set_unattended(Object& o) {
  auto reply = optional_reply(o);
  auto it = o.find(std::string_view("password"));
  if (it == o.end() || !it->second.is_string()) return cmd::Unparsable{};
  std::string& text = it->second.as_string();
  // The parsed line is freed by the caller: leave no copy of the password in it, refused or not.
  if (!reply) {
    secure_zero(text.data(), text.size());
    return cmd::Unparsable{};
  }
  cmd::SetUnattended out{std::move(*reply), SecretBytes(text.data(), text.size())};
  secure_zero(text.data(), text.size());
  return out;
}

HostCommand clear_unattended(const Object& o) {
  auto reply = optional_reply(o);
  if (!reply) return cmd::Unparsable{};
  return cmd::ClearUnattended{std::move(*reply)};
}

// ---- strict commands: the record, then "t", the command's own rules, then the reply address ----

HostCommand request_shown_command(const Value& v) {
  auto r = request_shown_from_value(v);
  if (!r || r->t != "request_shown") return cmd::Unparsable{};
  if (!text_within(r->req, kMaxRequestIdBytes) || !text_within(r->worker_generation, kMaxIdBytes) ||
      r->received_us == 0)
    return cmd::Unparsable{};
  auto reply = strict_reply(std::move(r->command_id), r->connection_generation);
  if (!reply) return cmd::Unparsable{};
  return cmd::RequestShown{std::move(*reply), std::move(r->req), std::move(r->worker_generation), r->received_us};
}

HostCommand device_grants_command(const Value& v) {
  auto r = request_device_grants_from_value(v);
  if (!r || r->t != "device_grants" || !account_id_valid(r->expected_account)) return cmd::Unparsable{};
  auto reply = strict_reply(std::move(r->command_id), r->connection_generation);
  if (!reply) return cmd::Unparsable{};
  return cmd::DeviceGrants{std::move(*reply), std::move(r->expected_account)};
}

HostCommand set_device_grant_command(const Value& v) {
  auto r = request_set_device_grant_from_value(v);
  if (!r || r->t != "set_device_grant" || !account_id_valid(r->expected_account)) return cmd::Unparsable{};
  auto client_key = grant_id_key(r->id);
  if (!client_key || r->perms.size() > kMaxPerms) return cmd::Unparsable{};
  for (const std::string& p : r->perms)
    if (!permission_word_valid(p)) return cmd::Unparsable{};
  auto reply = strict_reply(std::move(r->command_id), r->connection_generation);
  if (!reply) return cmd::Unparsable{};
  return cmd::SetDeviceGrant{std::move(*reply), std::move(r->expected_account), std::move(r->id), *client_key,
                             r->revision,        r->enabled,                    std::move(r->perms)};
}

HostCommand owner_binding_command(const Value& v) {
  auto r = request_owner_binding_from_value(v);
  if (!r || r->t != "owner_binding" || !account_id_valid(r->account_id) ||
      r->access_floors.size() > kMaxAccessFloors)
    return cmd::Unparsable{};
  cmd::OwnerBinding out;
  for (const auto& [name, floor] : r->access_floors) {
    auto key = parse_lower_key_hex(name);
    if (!key) return cmd::Unparsable{};
    out.access_floors.emplace(*key, floor);
  }
  auto reply = strict_reply(std::move(r->command_id), r->connection_generation);
  if (!reply) return cmd::Unparsable{};
  out.reply = std::move(*reply);
  out.account_id = std::move(r->account_id);
  return out;
}

HostCommand set_ticket_keys_command(const Value& v) {
  auto r = request_ticket_keys_from_value(v);
  if (!r || r->t != "set_ticket_keys" || !ticket_keys_valid(r->keys)) return cmd::Unparsable{};
  return cmd::SetTicketKeys{std::move(r->keys)};
}

HostCommand set_account_blocks_command(const Value& v) {
  auto r = request_account_blocks_from_value(v);
  if (!r || r->t != "set_account_blocks" || !account_id_valid(r->expected_account) ||
      r->entries.size() > kMaxAccountBlocks)
    return cmd::Unparsable{};
  for (const Block& b : r->entries)
    if (!pairs_parse_key_hex(b.viewer_pk)) return cmd::Unparsable{};
  return cmd::SetAccountBlocks{std::move(r->expected_account), std::move(r->entries)};
}

enum class Word : uint8_t {
  hello, activate, end_session, set_accept, set_allow_agents, set_address_mode, set_blocked, revoke_returning,
  end_session_if_current, answer, set_unattended, clear_unattended, request_shown, device_grants,
  set_device_grant, owner_binding, set_ticket_keys, set_account_blocks, count
};

constexpr std::array<std::string_view, static_cast<size_t>(Word::count)> kWords = {
    "hello",         "activate",       "end_session",      "set_accept",     "set_allow_agents",
    "set_address_mode", "set_blocked", "revoke_returning", "end_session_if_current", "answer",
    "set_unattended", "clear_unattended", "request_shown", "device_grants",  "set_device_grant",
    "owner_binding", "set_ticket_keys", "set_account_blocks"};

std::optional<Word> word_of(std::string_view t) {
  for (size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == t) return static_cast<Word>(i);
  return std::nullopt;
}

}  // namespace

HostCommand bridge_parse_command_value(Value line) {
  Object* o = line.if_object();
  if (!o) return cmd::Unparsable{};
  const std::string* t = required_text(*o, "t");
  if (!t) return cmd::Unparsable{};
  const auto word = word_of(*t);
  if (!word) return cmd::Unparsable{};
  switch (*word) {
    case Word::hello: return hello(*o);
    case Word::activate: return cmd::Activate{};
    case Word::end_session: return cmd::EndSession{};
    case Word::set_accept: return switch_command<cmd::SetAccept>(*o);
    case Word::set_allow_agents: return switch_command<cmd::SetAllowAgents>(*o);
    case Word::set_address_mode: return set_address_mode(*o);
    case Word::set_blocked: return set_blocked(*o);
    case Word::revoke_returning: return revoke_returning(*o);
    case Word::end_session_if_current: return end_session_if_current(*o);
    case Word::answer: return answer(*o);
    case Word::set_unattended: return set_unattended(*o);
    case Word::clear_unattended: return clear_unattended(*o);
    case Word::request_shown: return request_shown_command(line);
    case Word::device_grants: return device_grants_command(line);
    case Word::set_device_grant: return set_device_grant_command(line);
    case Word::owner_binding: return owner_binding_command(line);
    case Word::set_ticket_keys: return set_ticket_keys_command(line);
    case Word::set_account_blocks: return set_account_blocks_command(line);
    case Word::count: break;
  }
  return cmd::Unparsable{};
}

HostCommand bridge_parse_command(std::string_view line) {
  auto v = worker_json_parse_value(line);
  if (!v) return cmd::Unparsable{};
  return bridge_parse_command_value(std::move(*v));
}

std::string unparsable_command_log(size_t line_bytes) {
  return "ignoring an unparsable command (" + std::to_string(line_bytes) + " bytes)";
}

}  // namespace quil::host
