#pragma once
// The remote-help ("assistance") records of the account API: the request bodies the receiving side
// writes and the replies both sides read. Readers check no forms (hex, UUID, lengths, times): the
// callers' checks in quil/account/assistance_checks.h do, so a record with a wrong form reads and is
// then refused there with an account error kind.
//
//   receiving  GET  /v1/assistance/capabilities   -> AssistanceCapabilities  ("struct Capabilities")
//              POST /v1/assistance         CreateBody  -> Created
//              GET  /v1/assistance/{id}               -> StatusWire (18 members, 7 required)
//              POST /v1/assistance/{id}/ready   ClaimIdBody -> ReadyWire
//              POST /v1/assistance/{id}/approve ClaimIdBody -> AdmissionWire
//              POST /v1/assistance/{id}/report  ReportBody  -> ReportAck
//   helper     POST /v1/assistance/inspect            -> PreviewWire
//              POST /v1/assistance/{id}/claim         -> LocatedWire (with the desktop's PairWire)
//              GET  /v1/assistance/{id}/ready?claim_id=.. -> ReadyWire
//
//   auto created = created_deserialize(body);            // the whole body: the record, then white space
//   std::string text = assistance_claim_body_write({claim_id});   // {"claim_id":"..."}
//
// Every member of the six reply records of the API and of AdmissionWire is required and refuses
// null; StatusWire gives its eleven later members defaults (see its table). Bodies are compact, in
// declaration order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/records/account/fields.h"
#include "quil/records/desktop/account_forms.h"

namespace quil::account {

using records::PairWire;

// ---- replies ---------------------------------------------------------------------------------

struct Created {
  std::string id;
  std::string code;  // read out to the helper
  int64_t expires_at = 0;
  bool operator==(const Created&) const = default;
};
constexpr auto json_record(json::Tag<Created>) {
  return json::record<Created>("Created", json::Unknown::skip, json::field<&Created::id>("id"),
                               json::field<&Created::code>("code"), json::field<&Created::expires_at>("expires_at"));
}

struct ReadyWire {
  std::string id;
  std::string claim_id;
  bool ready = false;
  int64_t expires_at = 0;
  bool operator==(const ReadyWire&) const = default;
};
constexpr auto json_record(json::Tag<ReadyWire>) {
  return json::record<ReadyWire>("ReadyWire", json::Unknown::skip, json::field<&ReadyWire::id>("id"),
                                 json::field<&ReadyWire::claim_id>("claim_id"),
                                 json::field<&ReadyWire::ready>("ready"),
                                 json::field<&ReadyWire::expires_at>("expires_at"));
}

struct PreviewWire {
  std::string id;
  std::string preview;  // the server's opaque text, sent back unchanged with the claim
  std::string authority_nonce;
  std::string host_key;
  std::string name;
  std::string platform;
  std::string helper_account;
  std::string helper_session;
  std::string helper_jkt;
  int64_t expires_at = 0;
  bool operator==(const PreviewWire&) const = default;
};
constexpr auto json_record(json::Tag<PreviewWire>) {
  return json::record<PreviewWire>(
      "PreviewWire", json::Unknown::skip, json::field<&PreviewWire::id>("id"),
      json::field<&PreviewWire::preview>("preview"), json::field<&PreviewWire::authority_nonce>("authority_nonce"),
      json::field<&PreviewWire::host_key>("host_key"), json::field<&PreviewWire::name>("name"),
      json::field<&PreviewWire::platform>("platform"), json::field<&PreviewWire::helper_account>("helper_account"),
      json::field<&PreviewWire::helper_session>("helper_session"),
      json::field<&PreviewWire::helper_jkt>("helper_jkt"), json::field<&PreviewWire::expires_at>("expires_at"));
}

struct LocatedWire {
  std::string id;
  std::string claim_id;
  std::string host_key;
  PairWire pair;  // its secret held in a wiping buffer
  int64_t expires_at = 0;
  bool operator==(const LocatedWire&) const = default;
};
constexpr auto json_record(json::Tag<LocatedWire>) {
  return json::record<LocatedWire>("LocatedWire", json::Unknown::skip, json::field<&LocatedWire::id>("id"),
                                   json::field<&LocatedWire::claim_id>("claim_id"),
                                   json::field<&LocatedWire::host_key>("host_key"),
                                   json::field<&LocatedWire::pair>("pair"),
                                   json::field<&LocatedWire::expires_at>("expires_at"));
}

struct ReportAck {
  std::string report_id;
  std::string claim_id;
  int64_t stored_at = 0;
  bool operator==(const ReportAck&) const = default;
};
constexpr auto json_record(json::Tag<ReportAck>) {
  return json::record<ReportAck>("ReportAck", json::Unknown::skip, json::field<&ReportAck::report_id>("report_id"),
                                 json::field<&ReportAck::claim_id>("claim_id"),
                                 json::field<&ReportAck::stored_at>("stored_at"));
}

// The assistance offer of the server (not the QR sign-in capabilities).
struct AssistanceCapabilities {
  bool guest_v1 = false;
  int64_t ttl_seconds = 0;
  bool operator==(const AssistanceCapabilities&) const = default;
};
constexpr auto json_record(json::Tag<AssistanceCapabilities>) {
  return json::record<AssistanceCapabilities>("Capabilities", json::Unknown::skip,
                                              json::field<&AssistanceCapabilities::guest_v1>("guest_v1"),
                                              json::field<&AssistanceCapabilities::ttl_seconds>("ttl_seconds"));
}

// The server's signed admission of a helper, checked on the receiving side before the helper is let in.
struct AdmissionWire {
  std::string id;
  std::string authority_nonce;
  std::string claim_id;
  std::string host_key;
  std::string viewer_key;
  std::string helper_account;
  std::string helper_session;
  std::string helper_jkt;
  std::string helper_email;
  int64_t expires_at = 0;
  int64_t approved_at = 0;
  std::string key_id;
  std::vector<uint8_t> signature;
  bool operator==(const AdmissionWire&) const = default;
};
constexpr auto json_record(json::Tag<AdmissionWire>) {
  using A = AdmissionWire;
  return json::record<A>(
      "AdmissionWire", json::Unknown::skip, json::field<&A::id>("id"),
      json::field<&A::authority_nonce>("authority_nonce"), json::field<&A::claim_id>("claim_id"),
      json::field<&A::host_key>("host_key"), json::field<&A::viewer_key>("viewer_key"),
      json::field<&A::helper_account>("helper_account"), json::field<&A::helper_session>("helper_session"),
      json::field<&A::helper_jkt>("helper_jkt"), json::field<&A::helper_email>("helper_email"),
      json::field<&A::expires_at>("expires_at"), json::field<&A::approved_at>("approved_at"),
      json::field<&A::key_id>("key_id"), json::field<&A::signature, json::Base64>("signature"));
}

// Where one assistance stands. The first seven members are required; the rest may be absent
// (and may be cut off the end of the array form), taking empty, 0 or none.
struct StatusWire {
  std::string id;
  std::string state;  // "pending", "claimed", "approved", "ended", "expired" (checked by the caller)
  std::string authority_nonce;
  std::string host_key;
  std::string name;
  std::string platform;
  int64_t expires_at = 0;
  std::string claim_id;
  std::string helper_account;
  std::string helper_session;
  std::string helper_jkt;
  std::string helper_email;
  std::string viewer_key;
  std::optional<uint32_t> helper_account_age_days;  // null reads as none
  std::string helper_device_name;
  int64_t approved_at = 0;
  int64_t ended_at = 0;
  std::optional<int64_t> report_until;  // null reads as none
  bool operator==(const StatusWire&) const = default;
};
constexpr auto json_record(json::Tag<StatusWire>) {
  using S = StatusWire;
  return json::record<S>(
      "StatusWire", json::Unknown::skip, json::field<&S::id>("id"), json::field<&S::state>("state"),
      json::field<&S::authority_nonce>("authority_nonce"), json::field<&S::host_key>("host_key"),
      json::field<&S::name>("name"), json::field<&S::platform>("platform"),
      json::field<&S::expires_at>("expires_at"), json::field<&S::claim_id>("claim_id").dflt(),
      json::field<&S::helper_account>("helper_account").dflt(),
      json::field<&S::helper_session>("helper_session").dflt(), json::field<&S::helper_jkt>("helper_jkt").dflt(),
      json::field<&S::helper_email>("helper_email").dflt(), json::field<&S::viewer_key>("viewer_key").dflt(),
      json::field<&S::helper_account_age_days>("helper_account_age_days").dflt(),
      json::field<&S::helper_device_name>("helper_device_name").dflt(),
      json::field<&S::approved_at>("approved_at").dflt(), json::field<&S::ended_at>("ended_at").dflt(),
      json::field<&S::report_until>("report_until").dflt());
}

QUIL_ACCOUNT_BODY_READER(created_deserialize, Created)
QUIL_ACCOUNT_BODY_READER(ready_wire_deserialize, ReadyWire)
QUIL_ACCOUNT_BODY_READER(preview_wire_deserialize, PreviewWire)
QUIL_ACCOUNT_BODY_READER(located_wire_deserialize, LocatedWire)
QUIL_ACCOUNT_BODY_READER(report_ack_deserialize, ReportAck)
QUIL_ACCOUNT_BODY_READER(assistance_caps_deserialize, AssistanceCapabilities)
QUIL_ACCOUNT_BODY_READER(admission_wire_from_json, AdmissionWire)
QUIL_ACCOUNT_BODY_READER(status_wire_from_json, StatusWire)

// ---- request bodies ----------------------------------------------------------------------------

struct ClaimIdBody {
  std::string_view claim_id;
};

struct CreateBody {
  std::string_view authority_nonce;  // 64 lower-case hex digits, as are the next three
  std::string_view host_key;
  std::string_view discovery_secret;
  std::string_view report_hash;      // SHA-256 of the report capability
  std::string_view name;
  std::string_view platform;
  std::span<const uint8_t> proof;    // 64-byte signature of the receiver statement: 88 base64 characters
};

struct ReportBody {
  std::string_view claim_id;
  std::string_view report_id;
  std::string_view report_cap;  // the report capability itself, 64 lower-case hex digits
  std::string_view claimed;     // "bank", "government", ..., or "" when the person chose none
  std::string_view details;
};

std::string assistance_claim_body_write(const ClaimIdBody& b);
std::string assistance_create_body_write(const CreateBody& b);
std::string assistance_report_body_write(const ReportBody& b);

}  // namespace quil::account
