#pragma once
// The person's report of the helper of a remote-help session on this computer. The first attempt
// fixes the report: what the person chose and wrote (the record's "report input") and the request
// body made from it (the "report draft", with its own report id). Every later attempt must bring
// the same input and sends the very same draft, so that a retried upload never turns into a second,
// different report.
//
//   auto sent = assistance_report(app, "main", id, "bank", "They asked for my card number");
//   // {"stored":true,"report_id":"…","stored_at":1767225600}, or an error text
//
// Errors: "assistance-window-refused", "assistance-not-found", "assistance-not-claimed",
// "invalid-report", "report-draft-locked", "bad-request" (details over 2000 bytes), "not-found",
// "damaged", and the account server's kinds ("expired" closes the report window for good).
// Locks: "guest claim" alone, then "report draft" and inside it "report input"; none across the upload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/account/assistance_receiver.h"
#include "quil/base/json.h"
#include "quil/desktop/engine/assistance.h"

namespace quil::desktop {

// The prepared report of one assistance.
struct AssistanceReportDraft {
  account::ReportDraft draft;  // ids, the identity key it was made for, the category code and the details
};

// "bank" 0, "government" 1, "police" 2, "operator" 3, "support" 4, "other" 5; none 6; any other word
// (also in another case): none.
std::optional<uint32_t> report_category(const std::optional<std::string>& claimed);
// The word of a category code: "" for 6 (no category).
std::string_view report_category_word(uint32_t code);

// Fixes (first attempt) or reuses (the same input again) the draft of `r`.
tl::expected<std::shared_ptr<const AssistanceReportDraft>, std::string> assistance_report_prepare(
    AssistanceRecord& r, const std::optional<std::string>& claimed, std::string_view details);

// Prepares and sends the report of `r`: {"stored":true,"report_id","stored_at"}. Success marks the
// report sent; "expired" sets the record's report deadline to 1.
tl::expected<json::Value, std::string> assistance_report_upload(AssistanceServer& server, AssistanceRecord& r,
                                                                const std::optional<std::string>& claimed,
                                                                std::string_view details);

// The assistance_report command: from the main window, for the current or an archived assistance.
tl::expected<json::Value, std::string> assistance_report(AssistanceApp& app, std::string_view window,
                                                         std::string_view id,
                                                         const std::optional<std::string>& claimed,
                                                         std::string_view details);

}  // namespace quil::desktop
