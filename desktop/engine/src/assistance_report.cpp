#include "quil/desktop/engine/assistance_report.h"

#include <algorithm>
#include <array>

#include "quil/account/assistance_calls.h"
#include "quil/desktop/engine/run_awaited.h"

namespace quil::desktop {
namespace {

constexpr std::array<std::string_view, 6> kCategories = {"bank", "government", "police", "operator", "support", "other"};
constexpr uint32_t kNoCategory = 6;

tl::unexpected<std::string> fail(std::string_view text) { return tl::unexpected(std::string(text)); }

}  // namespace

std::optional<uint32_t> report_category(const std::optional<std::string>& claimed) {
  if (!claimed) return kNoCategory;
  auto it = std::find(kCategories.begin(), kCategories.end(), *claimed);
  if (it == kCategories.end()) return std::nullopt;
  return static_cast<uint32_t>(it - kCategories.begin());
}

std::string_view report_category_word(uint32_t code) { return code < kCategories.size() ? kCategories[code] : ""; }

tl::expected<std::shared_ptr<const AssistanceReportDraft>, std::string> assistance_report_prepare(
    AssistanceRecord& r, const std::optional<std::string>& claimed, std::string_view details) {
  std::optional<host::Claim> claim = r.guest_claim.with([](auto& c) { return c; });
  if (!claim) return fail("assistance-not-claimed");
  const std::optional<uint32_t> category = report_category(claimed);
  if (!category) return fail("invalid-report");
  return r.report_draft.with([&](std::shared_ptr<const AssistanceReportDraft>& slot)
                                 -> tl::expected<std::shared_ptr<const AssistanceReportDraft>, std::string> {
    return r.report_input.with([&](std::optional<ReportInput>& input)
                                   -> tl::expected<std::shared_ptr<const AssistanceReportDraft>, std::string> {
      if (input && (input->claimed != claimed || input->details != details)) return fail("report-draft-locked");
      if (!slot) {
        if (!r.receiver) return fail("not-found");
        auto made = account::assistance_report_draft(*r.receiver, *claim, *category, details);
        if (!made) return tl::unexpected(made.error().kind);
        slot = std::make_shared<const AssistanceReportDraft>(AssistanceReportDraft{std::move(*made)});
      }
      if (!input) input = ReportInput{claimed, std::string(details)};
      return slot;
    });
  });
}

tl::expected<json::Value, std::string> assistance_report_upload(AssistanceServer& server, AssistanceRecord& r,
                                                                const std::optional<std::string>& claimed,
                                                                std::string_view details) {
  auto prepared = assistance_report_prepare(r, claimed, details);
  if (!prepared) return tl::unexpected(prepared.error());
  const account::ReportDraft& draft = (*prepared)->draft;
  auto ack = server.report(r.receiver, draft, report_category_word(draft.category));
  if (!ack) {
    if (ack.error() == "expired") r.report_deadline.store(1);
    return tl::unexpected(ack.error());
  }
  r.report_sent.store(true);
  json::Value out = json::Object{};
  out.set("stored", true);
  out.set("report_id", ack->report_id);
  out.set("stored_at", ack->stored_at);
  return out;
}

tl::expected<json::Value, std::string> assistance_report(AssistanceApp& app, std::string_view window,
                                                         std::string_view id,
                                                         const std::optional<std::string>& claimed,
                                                         std::string_view details) {
  if (window != "main") return fail("assistance-window-refused");
  std::shared_ptr<AssistanceRecord> r = assistance_owner_get(app.engine);
  if (!r || r->id != id) {
    r = app.engine.assistance_archive.with([&](auto& list) {
      auto it = std::find_if(list.begin(), list.end(), [&](const auto& a) { return a->id == id; });
      return it == list.end() ? std::shared_ptr<AssistanceRecord>() : *it;
    });
  }
  if (!r) return fail("assistance-not-found");
  if (!app.server) return fail("assistance-unavailable");
  return assistance_report_upload(*app.server, *r, claimed, details);
}

tl::expected<account::ReportAck, std::string> AssistanceServer::report(const Receiver& receiver,
                                                                        const account::ReportDraft& draft,
                                                                        std::string_view claimed) {
  if (!receiver) return fail("not-found");
  auto ack = run_awaited(account::assistance_api_report(receiver, draft, std::string(claimed)));
  if (!ack) return tl::unexpected(ack.error().kind);
  return std::move(*ack);
}

}  // namespace quil::desktop
