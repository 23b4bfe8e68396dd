#include "quil/records/host/assistance_wire.h"

#include <algorithm>

#include "quil/records/host/store_records.h"

namespace quil::host {

constexpr auto json_record(json::Tag<AssistancePrepare>) {
  return json::record<AssistancePrepare>("AssistancePrepare", json::Unknown::refuse,
                                         json::field<&AssistancePrepare::authority_nonce>("authority_nonce"),
                                         json::field<&AssistancePrepare::indicator_hwnd>("indicator_hwnd"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceSign>) {
  return json::record<AssistanceSign>("AssistanceSign", json::Unknown::refuse,
                                      json::field<&AssistanceSign::lease>("lease"),
                                      json::field<&AssistanceSign::message>("message"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceStart>) {
  return json::record<AssistanceStart>(
             "AssistanceStart", json::Unknown::refuse, json::field<&AssistanceStart::lease>("lease"),
             json::field<&AssistanceStart::id>("id"),
             json::field<&AssistanceStart::discovery_secret>("discovery_secret"),
             json::field<&AssistanceStart::expires_at>("expires_at"), json::field<&AssistanceStart::keys>("keys"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceInstallClaim>) {
  return json::record<AssistanceInstallClaim>("AssistanceInstallClaim", json::Unknown::refuse,
                                              json::field<&AssistanceInstallClaim::lease>("lease"),
                                              json::field<&AssistanceInstallClaim::claim>("claim"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceAnswer>) {
  return json::record<AssistanceAnswer>(
             "AssistanceAnswer", json::Unknown::refuse, json::field<&AssistanceAnswer::lease>("lease"),
             json::field<&AssistanceAnswer::req>("req"), json::field<&AssistanceAnswer::accept>("accept"),
             json::field<&AssistanceAnswer::perms>("perms"),
             json::field<&AssistanceAnswer::receipt>("receipt").dflt())
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceEnd>) {
  return json::record<AssistanceEnd>("AssistanceEnd", json::Unknown::refuse,
                                     json::field<&AssistanceEnd::lease>("lease"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceHeartbeat>) {
  return json::record<AssistanceHeartbeat>("AssistanceHeartbeat", json::Unknown::refuse,
                                           json::field<&AssistanceHeartbeat::lease>("lease"),
                                           json::field<&AssistanceHeartbeat::indicator_hwnd>("indicator_hwnd"))
      .struct_variant();
}
constexpr auto json_record(json::Tag<AssistanceRecover>) {
  return json::record<AssistanceRecover>("AssistanceRecover", json::Unknown::refuse,
                                         json::field<&AssistanceRecover::prepare_id>("prepare_id"),
                                         json::field<&AssistanceRecover::authority_nonce>("authority_nonce"))
      .struct_variant();
}
// The probe asks for nothing, so whatever else its line carries is ignored.
constexpr auto json_record(json::Tag<AssistanceProbe>) {
  return json::record<AssistanceProbe>("AssistanceProbe", json::Unknown::skip).struct_variant();
}
constexpr auto json_union(json::Tag<Operation>) {
  return json::tagged_union<Operation>("t", "Operation", kAssistanceWords[0], kAssistanceWords[1],
                                       kAssistanceWords[2], kAssistanceWords[3], kAssistanceWords[4],
                                       kAssistanceWords[5], kAssistanceWords[6], kAssistanceWords[7],
                                       kAssistanceWords[8]);
}

namespace {

template <typename T>
std::optional<T> read_optional(const json::Value& v) {
  auto r = json::from_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Takes the reply identifiers out of the line's object for the record read, and puts them back
// whatever the outcome, so the command parser can read the same value afterwards.
class ReplyMembersAside {
public:
  explicit ReplyMembersAside(json::Object& o)
      : o_(o), command_id_(o.extract("command_id")), generation_(o.extract("connection_generation")) {}
  ~ReplyMembersAside() {
    if (!command_id_.empty()) o_.insert(std::move(command_id_));
    if (!generation_.empty()) o_.insert(std::move(generation_));
  }
  ReplyMembersAside(const ReplyMembersAside&) = delete;
  ReplyMembersAside& operator=(const ReplyMembersAside&) = delete;

  const json::Value* command_id() const { return command_id_.empty() ? nullptr : &command_id_.mapped(); }
  const json::Value* generation() const { return generation_.empty() ? nullptr : &generation_.mapped(); }

private:
  json::Object& o_;
  json::Object::node_type command_id_, generation_;
};

}  // namespace

std::optional<Lease> lease_from_json(const json::Value& v) { return read_optional<Lease>(v); }
std::optional<Claim> claim_from_json(const json::Value& v) { return read_optional<Claim>(v); }
std::optional<Receipt> receipt_from_json(const json::Value& v) { return read_optional<Receipt>(v); }

std::optional<OperationLine> assistance_wire_parse_value(json::Value& line) {
  json::Object* o = line.if_object();
  if (!o) return std::nullopt;  // the array form of an operation is not accepted
  // Most lines are commands: turn them away before any record reading starts.
  const json::Value* t = line.find("t");
  if (!t || !t->is_string() ||
      std::find(kAssistanceWords.begin(), kAssistanceWords.end(), t->as_string()) == kAssistanceWords.end())
    return std::nullopt;
  const ReplyMembersAside aside(*o);
  auto op = json::from_value<Operation>(line);
  if (!op) return std::nullopt;

  OperationLine out{std::move(*op), std::nullopt, 0};
  const json::Value* id = aside.command_id();
  const json::Value* gen = aside.generation();
  if (std::holds_alternative<AssistanceHeartbeat>(out.operation)) {
    // Present counts, even as null: a heartbeat is never answered, so it names no command.
    if (id || gen) return std::nullopt;
    return out;
  }
  if (!id || !gen || !id->is_string() || !gen->is_u64()) return std::nullopt;
  const std::string& text = id->as_string();
  if (text.empty() || text.size() > 128 || gen->as_u64() == 0) return std::nullopt;
  out.command_id = text;
  out.connection_generation = gen->as_u64();
  return out;
}

bool assistance_is_uuid(std::string_view t) {
  if (t.size() != 36) return false;
  bool all_zero = true;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else {
      if (!((t[i] >= '0' && t[i] <= '9') || (t[i] >= 'a' && t[i] <= 'f'))) return false;
      all_zero = all_zero && t[i] == '0';
    }
  }
  return !all_zero;
}

std::optional<OperationLine> assistance_wire_parse_command(std::string_view line) {
  auto v = worker_json_parse_value(line);
  if (!v) return std::nullopt;
  return assistance_wire_parse_value(*v);
}

}  // namespace quil::host
