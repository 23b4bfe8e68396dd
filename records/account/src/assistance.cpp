#include "quil/records/account/assistance.h"

#include <initializer_list>
#include <utility>

#include "quil/base/base64.h"

namespace quil::account {

namespace {

// A compact object of text members in the given order.
std::string texts_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                         std::optional<std::pair<std::string_view, std::string>> tail = std::nullopt) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [k, v] : members) {
    w.key(k);
    w.string(v);
  }
  if (tail) {
    w.key(tail->first);
    w.string(tail->second);
  }
  w.end_object();
  return out;
}

}  // namespace

std::string assistance_claim_body_write(const ClaimIdBody& b) { return texts_object({{"claim_id", b.claim_id}}); }

std::string assistance_create_body_write(const CreateBody& b) {
  return texts_object({{"authority_nonce", b.authority_nonce},
                       {"host_key", b.host_key},
                       {"discovery_secret", b.discovery_secret},
                       {"report_hash", b.report_hash},
                       {"name", b.name},
                       {"platform", b.platform}},
                      std::pair{std::string_view("proof"), base64_encode(b.proof)});
}

std::string assistance_report_body_write(const ReportBody& b) {
  return texts_object({{"claim_id", b.claim_id},
                       {"report_id", b.report_id},
                       {"report_cap", b.report_cap},
                       {"claimed", b.claimed},
                       {"details", b.details}});
}

}  // namespace quil::account
