#pragma once
// The host worker's answers on the host pipe, and the table that hands each answer only to the
// command that waits for it.
//
//   "t"                     record              answers                         refuses unknown keys
//   "password_result"       PasswordReply       set_unattended, clear_unattended      yes
//   "assistance_result"     AssistanceReply     the assistance_* operations           no
//   "device_grants_result"  DeviceGrantsReply   device_grants, set_device_grant       no
//   "owner_binding_result"  OwnerBindingReply   owner_binding                         no
//   "request_shown_result"  RequestShownReply   request_shown                         yes
//
// Each begins with `command_id` and `connection_generation` and ends with an optional `error`.
// The two that refuse unknown keys are read with the line's `t` removed; the others from the whole
// object. The array form has no defaults: every element is needed, `error` included.
//
// Reading a line:
//   auto ev = host_pipe_reply_parse(line);   // nothing: not JSON, not one of these, or unreadable
//   if (ev) if (auto* r = std::get_if<HostReply>(&*ev)) waiting.take(*r, line_generation);
//
// The waiting table (one per desktop link; no locks of its own: its owner serialises access):
//   WaitingCommands<Sink> waiting;
//   waiting.add("c-17", generation, AssistanceWait{"sign", nonce}, sink);   // when the command is sent
//   std::optional<Sink> s = waiting.take(reply, line_generation);          // when a reply reads
// `take` gives the sink, and forgets the command, only when the reply's `connection_generation`
// equals the generation of the connection its line came on, a command of the reply's kind waits
// under its `command_id`, was sent on that same generation and agrees on the shared members:
//   AssistanceReply    operation; authority_nonce (both none, or the same 32 bytes)
//   DeviceGrantsReply  account_id and operation
//   OwnerBindingReply  account_id
//   RequestShownReply  req, worker_generation and received_us
// Anything else is dropped, without a word, and the command goes on waiting.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quil/base/json.h"
#include "quil/records/desktop/owner_binding.h"

namespace quil::records {

using Nonce = std::array<uint8_t, 32>;

struct PasswordReply {
  std::string command_id;
  uint64_t connection_generation = 0;
  bool enabled = false;
  std::optional<std::string> error;
  bool operator==(const PasswordReply&) const = default;
};
constexpr auto json_record(json::Tag<PasswordReply>) {
  return json::record<PasswordReply>(
      "PasswordReply", json::Unknown::refuse, json::field<&PasswordReply::command_id>("command_id"),
      json::field<&PasswordReply::connection_generation>("connection_generation"),
      json::field<&PasswordReply::enabled>("enabled"), json::field<&PasswordReply::error>("error"));
}

struct AssistanceReply {
  std::string command_id;
  uint64_t connection_generation = 0;
  std::string operation;                 // "probe", "prepare", "sign", ... (the command without "assistance_")
  std::optional<Nonce> authority_nonce;  // none for "probe"
  std::optional<json::Value> data;       // null is none
  std::optional<std::string> error;      // may stand beside data
  bool operator==(const AssistanceReply&) const = default;
};
constexpr auto json_record(json::Tag<AssistanceReply>) {
  return json::record<AssistanceReply>(
      "AssistanceReply", json::Unknown::skip, json::field<&AssistanceReply::command_id>("command_id"),
      json::field<&AssistanceReply::connection_generation>("connection_generation"),
      json::field<&AssistanceReply::operation>("operation"),
      json::field<&AssistanceReply::authority_nonce>("authority_nonce"), json::field<&AssistanceReply::data>("data"),
      json::field<&AssistanceReply::error>("error"));
}

struct DeviceGrantsReply {
  std::string command_id;
  uint64_t connection_generation = 0;
  std::string account_id;
  std::string operation;                // "get" or "set"
  std::optional<json::Value> snapshot;  // {available, clients, linked_perms}; none when failed
  std::optional<std::string> error;
  bool operator==(const DeviceGrantsReply&) const = default;
};
constexpr auto json_record(json::Tag<DeviceGrantsReply>) {
  return json::record<DeviceGrantsReply>(
      "DeviceGrantsReply", json::Unknown::skip, json::field<&DeviceGrantsReply::command_id>("command_id"),
      json::field<&DeviceGrantsReply::connection_generation>("connection_generation"),
      json::field<&DeviceGrantsReply::account_id>("account_id"),
      json::field<&DeviceGrantsReply::operation>("operation"), json::field<&DeviceGrantsReply::snapshot>("snapshot"),
      json::field<&DeviceGrantsReply::error>("error"));
}

struct OwnerBindingReply {
  std::string command_id;
  uint64_t connection_generation = 0;
  std::string account_id;
  std::optional<OwnerBinding> binding;  // none: no binding, or the command failed
  std::optional<std::string> error;
  bool operator==(const OwnerBindingReply&) const = default;
};
constexpr auto json_record(json::Tag<OwnerBindingReply>) {
  return json::record<OwnerBindingReply>(
      "OwnerBindingReply", json::Unknown::skip, json::field<&OwnerBindingReply::command_id>("command_id"),
      json::field<&OwnerBindingReply::connection_generation>("connection_generation"),
      json::field<&OwnerBindingReply::account_id>("account_id"), json::field<&OwnerBindingReply::binding>("binding"),
      json::field<&OwnerBindingReply::error>("error"));
}

struct RequestShownReply {
  std::string command_id;
  uint64_t connection_generation = 0;
  std::string worker_generation;
  std::string req;
  uint64_t received_us = 0;
  std::optional<uint64_t> deadline_at;  // ms since the Unix epoch
  std::optional<std::string> error;
  bool operator==(const RequestShownReply&) const = default;
};
constexpr auto json_record(json::Tag<RequestShownReply>) {
  return json::record<RequestShownReply>(
      "RequestShownReply", json::Unknown::refuse, json::field<&RequestShownReply::command_id>("command_id"),
      json::field<&RequestShownReply::connection_generation>("connection_generation"),
      json::field<&RequestShownReply::worker_generation>("worker_generation"),
      json::field<&RequestShownReply::req>("req"), json::field<&RequestShownReply::received_us>("received_us"),
      json::field<&RequestShownReply::deadline_at>("deadline_at"), json::field<&RequestShownReply::error>("error"));
}

// The five answers; the index is the reply's kind and matches Expect's.
using HostReply = std::variant<PasswordReply, AssistanceReply, DeviceGrantsReply, OwnerBindingReply, RequestShownReply>;
enum class ReplyKind : uint8_t { password, assistance, device_grants, owner_binding, request_shown };
inline constexpr size_t kReplyKinds = std::variant_size_v<HostReply>;

// A reply line, or an "access_policy" notice that passed the event reader's rules.
using HostPipeEvent = std::variant<HostReply, AccessPolicy>;

// Sorts one host-pipe line by its `t` and reads its record. Nothing for a line that is not JSON,
// has another `t`, does not read, or is an access-policy notice that breaks the event rules
// (access_policy_usable). The reading error itself goes nowhere.
std::optional<HostPipeEvent> host_pipe_reply_parse(std::string_view line);
// The same, from a line already parsed into a value.
std::optional<HostPipeEvent> host_pipe_reply_from_value(json::Value line);

// What a waiting command expects of its reply besides command_id and generation.
struct PasswordWait {};
struct AssistanceWait {
  std::string operation;
  std::optional<Nonce> authority_nonce;
};
struct DeviceGrantsWait {
  std::string account_id;
  std::string operation;
};
struct OwnerBindingWait {
  std::string account_id;
};
struct RequestShownWait {
  std::string worker_generation;
  std::string req;
  uint64_t received_us = 0;
};
using Expect = std::variant<PasswordWait, AssistanceWait, DeviceGrantsWait, OwnerBindingWait, RequestShownWait>;
static_assert(std::variant_size_v<Expect> == kReplyKinds);

// Whether `reply` agrees with what its command expects: the same kind and the shared members.
bool reply_agrees(const Expect& expect, const HostReply& reply);
const std::string& reply_command_id(const HostReply& reply);
uint64_t reply_generation(const HostReply& reply);

template <typename Sink>
class WaitingCommands {
public:
  // Registers a command sent on `generation`. False (nothing changes) when a command of the same
  // kind already waits under this id.
  bool add(std::string command_id, uint64_t generation, Expect expect, Sink sink) {
    auto& table = tables_[expect.index()];
    return table.try_emplace(std::move(command_id), Waiting{generation, std::move(expect), std::move(sink)}).second;
  }

  // The sink of the command this reply answers, which stops waiting; nothing when the reply is
  // dropped. `line_generation` is the generation of the connection the reply's line came on.
  std::optional<Sink> take(const HostReply& reply, uint64_t line_generation) {
    if (reply_generation(reply) != line_generation) return std::nullopt;
    auto& table = tables_[reply.index()];
    auto it = table.find(reply_command_id(reply));
    if (it == table.end() || it->second.generation != line_generation || !reply_agrees(it->second.expect, reply))
      return std::nullopt;
    std::optional<Sink> sink(std::move(it->second.sink));
    table.erase(it);
    return sink;
  }

  // Ends a wait for another reason (its time ran out, the link closed); gives its sink.
  std::optional<Sink> remove(ReplyKind kind, std::string_view command_id) {
    auto& table = tables_[static_cast<size_t>(kind)];
    auto it = table.find(command_id);
    if (it == table.end()) return std::nullopt;
    std::optional<Sink> sink(std::move(it->second.sink));
    table.erase(it);
    return sink;
  }

  size_t waiting(ReplyKind kind) const { return tables_[static_cast<size_t>(kind)].size(); }

private:
  struct Waiting {
    uint64_t generation;
    Expect expect;
    Sink sink;
  };
  std::array<std::map<std::string, Waiting, std::less<>>, kReplyKinds> tables_;
};

}  // namespace quil::records
