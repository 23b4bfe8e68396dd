#pragma once
// An Engine and an Account for the remote-help flow, with the account server and the windows played
// by the test: what was asked of them is counted, and a hook may run at each request.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "quil/account/assistance_receiver.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/assistance.h"

namespace quil::desktop::test {

struct FakeServer final : AssistanceServer {
  std::atomic<int> created{0}, withdrawn{0};
  std::string fail_create, fail_keys;
  std::function<void()> on_receiver, on_create;  // run at those requests (a stop asked for meanwhile)
  std::optional<uint64_t> report_window;

  // An unsigned identity for a server nobody listens at: nothing here ever sends a request.
  static tl::expected<Receiver, std::string> identity(const std::array<uint8_t, 32>& nonce,
                                                     const std::array<uint8_t, 32>& host_key) {
    auto st = account::assistance_receiver_proof("http://127.0.0.1:9", "1.0.59", nonce, host_key, "pc", "windows");
    if (!st) return tl::unexpected(st.error().kind);
    return std::make_shared<account::ReceiverAssistance>(std::move(*st));
  }
  tl::expected<Receiver, std::string> receiver_signed(const std::array<uint8_t, 32>& nonce,
                                                      const std::array<uint8_t, 32>& host_key, std::string_view,
                                                      const std::string&) override {
    if (on_receiver) on_receiver();
    return identity(nonce, host_key);
  }
  tl::expected<Receiver, std::string> receiver_unsigned(const std::array<uint8_t, 32>& nonce,
                                                        const std::array<uint8_t, 32>& host_key, std::string_view,
                                                        std::string_view) override {
    return identity(nonce, host_key);
  }
  tl::expected<void, std::string> receiver_check(Receiver&, const std::vector<uint8_t>&) override { return {}; }
  std::vector<uint8_t> statement(const Receiver&) override { return {1, 2, 3}; }
  std::array<uint8_t, 32> discovery_secret(const Receiver&) override { return {}; }
  tl::expected<AssistanceCreated, std::string> create(const Receiver&) override {
    if (on_create) on_create();
    if (!fail_create.empty()) return tl::unexpected(fail_create);
    const int n = ++created;
    return AssistanceCreated{"a" + std::to_string(n), "12345678" + std::to_string(n), 4'000'000'000};
  }
  tl::expected<std::vector<NetworkKey>, std::string> network_keys(const Receiver&) override {
    if (!fail_keys.empty()) return tl::unexpected(fail_keys);
    return std::vector<NetworkKey>{NetworkKey{}};
  }
  void withdraw(const Receiver&) override { ++withdrawn; }
  std::optional<uint64_t> report_until(const Receiver&) override { return report_window; }

  // The approval: the claim approved now (the test clock's time), signed over {1,2,3}.
  std::atomic<int> approved{0};
  std::string fail_approve;
  std::function<void()> on_approve;  // run at the approval (the request changes meanwhile)
  tl::expected<account::VerifiedAdmission, std::string> approve(const Receiver&, const host::Claim& claim) override {
    ++approved;
    if (on_approve) on_approve();
    if (!fail_approve.empty()) return tl::unexpected(fail_approve);
    account::VerifiedAdmission a;
    a.claim = claim;
    a.statement = {1, 2, 3};
    a.approved_at = static_cast<int64_t>(wall_us() / 1'000'000);
    a.expires_at = a.approved_at + 600;
    a.signature.fill(4);
    a.key_id.fill(5);
    return a;
  }
  // The reports sent: their claimed word and details.
  std::mutex reports_m;
  std::vector<std::pair<std::string, std::string>> reports;
  std::string fail_report;
  tl::expected<account::ReportAck, std::string> report(const Receiver&, const account::ReportDraft& draft,
                                                       std::string_view claimed) override {
    std::lock_guard l(reports_m);
    reports.emplace_back(claimed, draft.details);
    if (!fail_report.empty()) return tl::unexpected(fail_report);
    return account::ReportAck{draft.report_id, draft.claim_id, 1'765'000'000};
  }
};

struct FakeWindows final : AssistanceWindows {
  std::mutex m;
  bool pill_visible = true, main_visible = true;
  std::vector<std::string> hidden_pills;
  std::vector<json::Value> shown_pills;
  int main_hidden = 0, main_minimized = 0;
  tl::expected<void, std::string> session_pill_show(const json::Value& payload) override {
    std::lock_guard l(m);
    shown_pills.push_back(payload);
    return {};
  }
  void main_window_minimize() override {
    std::lock_guard l(m);
    ++main_minimized;
  }
  bool window_visible(std::string_view label) override {
    std::lock_guard l(m);
    return label == "pill" ? pill_visible : label == "main" ? main_visible : false;
  }
  std::optional<uint64_t> window_handle(std::string_view label) override {
    if (!window_visible(label)) return std::nullopt;
    return label == "pill" ? 0x3a00001u : 0x3a00002u;
  }
  void session_pill_hide(std::string_view id) override {
    std::lock_guard l(m);
    hidden_pills.emplace_back(id);
  }
  void main_window_hide() override {
    std::lock_guard l(m);
    ++main_hidden;
  }
};

inline KeystoreOps quiet_keystore() {
  return KeystoreOps{[](std::string_view) { return tl::expected<std::optional<std::string>, std::string>(); },
                     [](std::string_view, std::string_view) { return tl::expected<void, std::string>(); },
                     [](std::string_view) { return tl::expected<void, std::string>(); }};
}

struct AssistanceFixture : EngineFixture {
  Engine engine{app};
  Account account{StorageState::awaiting, "http://127.0.0.1:9", std::nullopt, nullptr,
                  AccountSettings{quiet_keystore(), account::ApiSettings::from_env()}};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
  AssistanceAppPtr assist = std::make_shared<AssistanceApp>(AssistanceApp{engine, account, server, windows});

  ~AssistanceFixture() {
    assist->tasks->wait_idle();
    (void)assistance_stop_run(assist, nullptr, false);
    assist->tasks->wait_idle();  // the stop's own background requests
  }

  // A record as a start installs it, the gate open and nothing hosting it.
  std::shared_ptr<AssistanceRecord> record(std::string id, uint64_t expires_at = 4'000'000'000) {
    return std::make_shared<AssistanceRecord>(std::string(64, 'a'), nullptr, std::array<uint8_t, 32>{},
                                              AssistanceCreated{std::move(id), "123456789", expires_at},
                                              std::filesystem::path(), std::vector<NetworkKey>{});
  }
  // A record whose temporary identity holds the published assistance, and the claim of its helper
  // (key 32 bytes of 1, "h@x"): the claim installed in the record and recorded by its gate.
  std::shared_ptr<AssistanceRecord> claimed_record(std::string id) {
    std::array<uint8_t, 32> nonce{}, host_key{};
    nonce.fill(2);
    host_key.fill(3);
    auto receiver = FakeServer::identity(nonce, host_key);
    EXPECT_TRUE(receiver);
    (*receiver)->held = account::Created{id, "012345678", 4'000'000'000};
    auto r = std::make_shared<AssistanceRecord>(std::string(64, 'a'), *receiver, host_key,
                                                AssistanceCreated{id, "012345678", 4'000'000'000},
                                                std::filesystem::path(), std::vector<NetworkKey>{});
    host::Claim c;
    c.id = id;
    c.claim_id = "c1";
    c.authority_nonce = nonce;
    c.host_key = host_key;
    c.viewer_key.fill(1);
    c.helper_email = "h@x";
    c.helper_device_name = "Helper's laptop";
    EXPECT_FALSE(host::gate_claim(r->gate, host::GateClaim{c.claim_id, c.helper_email, c.viewer_key},
                                  wall_us() / 1'000'000));
    r->guest_claim.with([&](auto& slot) { slot = c; });
    return r;
  }
  void make_current(const std::shared_ptr<AssistanceRecord>& r) {
    engine.assistance_owner.with([&](auto& owner) { owner = r; });
  }
  bool identity_held() { return account.temporary_identity.lock()->has_value(); }
  std::vector<std::string> event_names() {
    std::lock_guard l(recorder->m);
    std::vector<std::string> names;
    for (auto& [n, j] : recorder->events) names.push_back(n);
    return names;
  }
  std::optional<std::string> last_event(std::string_view name) {
    std::lock_guard l(recorder->m);
    for (auto it = recorder->events.rbegin(); it != recorder->events.rend(); ++it)
      if (it->first == name) return it->second;
    return std::nullopt;
  }
};

// A claim of a helper for the gate and the record's "guest claim".
inline host::Claim helper_claim(std::string id) {
  host::Claim c;
  c.id = std::move(id);
  c.claim_id = "c1";
  c.viewer_key[0] = 7;
  c.helper_email = "helper@example.org";
  c.helper_device_name = "Helper's laptop";
  return c;
}

}  // namespace quil::desktop::test
