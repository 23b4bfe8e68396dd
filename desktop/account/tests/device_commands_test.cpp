// The account's devices, notifications, security log and problem reports against the stand-in: a
// second desktop of the account waits for approval with its own wrap key, the first lists it, approves,
// denies or removes it; lists come back whole and normalised or not at all; reports keep their order.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include "account_desks.h"
#include "quil/account/book_session.h"
#include "quil/account/crypto.h"
#include "quil/base/base64.h"
#include "quil/desktop/account/device_commands.h"

namespace quil::desktop {
namespace {

using namespace quil::desktop::test;
using account::test::run;

constexpr const char* kPendingId = "6f1c2a0e-4b7d-4c1e-9a3f-0d2b8e5c7a19";

const json::Value* device_of(const AccountAnswer& list, std::string_view id) {
  if (!list || !list->find("devices")) return nullptr;
  for (const auto& d : list->find("devices")->as_array())
    if (d.find("id") && d.find("id")->as_string() == id) return &d;
  return nullptr;
}

class DeviceCommands : public BookCommands {
protected:
  // Lists `d` as a device of the account waiting for approval, under `id`, with this wrap key. A device
  // that signed in is listed (and announced) from its sign-in on; the others are announced here.
  void pending(const std::string& jkt, const std::string& id, std::vector<uint8_t> wrap_key,
               const std::string& name = "Laptop") {
    const auto listed = server_->book().devices(account_id_);
    const bool signed_in = std::ranges::any_of(listed, [&](const auto& d) { return d.jkt == jkt; });
    server_->book().set_device(account_id_, jkt, "pending", std::nullopt, id);
    server_->book().describe_device(account_id_, id, name, "linux", std::move(wrap_key));
    if (!signed_in) server_->book().announce_pending(account_id_, id);
  }
  static std::vector<uint8_t> wrap_key_of(Desk& d) {
    const auto k = account::device_wrap_public_key(*d.client()->api.identity);
    return {k.begin(), k.end()};
  }
  // Runs `call` while the stand-in holds `path`, and signs `d` out once the request has arrived: the
  // session generation moves while the request is under way, and the server still answers it.
  AccountAnswer signed_out_in_flight(Desk& d, const std::string& path, std::function<AccountAnswer()> call) {
    const uint64_t n = server_->count(path);
    server_->set_fault(path, as::Fault{.delay = std::chrono::milliseconds(300), .then_serve = true, .once = true});
    std::optional<AccountAnswer> out;
    std::thread caller([&] { out.emplace(call()); });
    for (int i = 0; i < 500 && server_->count(path) <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(server_->count(path), n);
    EXPECT_TRUE(account::client_sign_out_local(*d.client()));
    caller.join();
    return std::move(*out);
  }
};

TEST_F(DeviceCommands, ThePendingDesktopShowsTheListedCodeAndApprovalLetsItOpenTheBook) {
  auto first = set_up_desk();
  auto second = signed_in_desk();
  pending(second->jkt(), kPendingId, wrap_key_of(*second));

  // Waiting for approval itself: no key to hand on, and nothing is asked of the server.
  const uint64_t lists = server_->count("/v1/devices");
  EXPECT_EQ(text(run(device_approve(*second->account, kPendingId, "000 000"))),
            R"({"error":"device-pending","ok":false})");
  EXPECT_EQ(server_->count("/v1/devices"), lists);

  auto listed = run(devices_list(*first->account));
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->find("devices")->as_array().size(), 2u) << text(listed);
  const json::Value* mine = nullptr;
  for (const auto& d : listed->find("devices")->as_array())
    if (d.find("current")->as_bool()) mine = &d;
  ASSERT_TRUE(mine);
  EXPECT_TRUE(std::regex_match(mine->find("code")->as_string(), std::regex("[0-9]{3} [0-9]{3}")));
  // Listed as it described itself at sign-in: this computer's host name and system, added just now.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(mine->find("name")->as_string(), host);
  EXPECT_EQ(mine->find("platform")->as_string(), "linux");
  const std::regex utc_now(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
  EXPECT_TRUE(std::regex_match(mine->find("created_at")->as_string(), utc_now)) << text(listed);
  EXPECT_NE(mine->find("created_at")->as_string().substr(0, 10), "2026-01-01");
  const json::Value* other = device_of(listed, kPendingId);
  ASSERT_TRUE(other) << text(listed);
  // Members in byte order, the wrap key replaced by its code.
  const std::string code = other->find("code")->as_string();
  const std::string added = other->find("created_at")->as_string();
  EXPECT_TRUE(std::regex_match(added, utc_now)) << added;
  EXPECT_EQ(json::to_text(*other), R"({"code":")" + code + R"(","created_at":")" + added + R"(","current":false,"id":")" +
                                       kPendingId + R"(","last_seen_at":")" + added +
                                       R"(","name":"Laptop","platform":"linux","status":"pending"})");
  // The code the waiting desktop shows is the one listed for it.
  EXPECT_EQ(text(second->status()), R"({"code":")" + code + R"(","ok":true,"recovery":true,"state":"locked"})");

  // Confirmed codes that are not the listed text byte for byte send nothing.
  const std::string approve = std::string("/v1/devices/") + kPendingId + "/approve";
  std::string digits = code;
  digits.erase(3, 1);
  std::string wrong = code;
  wrong[6] = wrong[6] == '9' ? '0' : static_cast<char>(wrong[6] + 1);
  for (const std::string& typed : {digits, code.substr(0, 3) + "  " + code.substr(4), " " + code, code + " ", wrong,
                                   std::string()}) {
    EXPECT_EQ(text(run(device_approve(*first->account, kPendingId, typed))), R"({"error":"damaged","ok":false})")
        << '"' << typed << '"';
  }
  EXPECT_EQ(server_->count(approve), 0u);

  EXPECT_EQ(text(run(device_approve(*first->account, kPendingId, code))), R"({"ok":true})");
  EXPECT_EQ(server_->count(approve), 1u);
  EXPECT_TRUE(std::regex_match(server_->book().last_body(approve), std::regex(R"(\{"wrapped_key":"[A-Za-z0-9+/]+=*"\})")));
  EXPECT_EQ(text(second->status()), R"({"ok":true,"recovery":true,"state":"unlocked"})");
  EXPECT_TRUE(std::ranges::equal(second->book_key().span(), first->book_key().span()));
  put_book(*first, 1, R"({"computers":[]})");
  EXPECT_EQ(text(run(book_load(*second->account, second->owner()))), R"({"book":{"computers":[]},"ok":true,"version":1})");

  // Answered already: no longer pending, for approval and denial alike.
  EXPECT_EQ(text(run(device_approve(*first->account, kPendingId, code))), R"({"error":"not-found","ok":false})");
  EXPECT_EQ(text(run(device_deny(*first->account, kPendingId))), R"({"error":"not-found","ok":false})");
  EXPECT_EQ(server_->count(approve), 1u);

  // The account's log and notifications tell both steps, newest first.
  auto log = run(security_log(*first->account));
  ASSERT_TRUE(log) << log.error();
  std::vector<std::string> kinds;
  for (const auto& e : log->find("events")->as_array()) kinds.push_back(e.find("kind")->as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"device-approved", "device-pending"}));
}

TEST_F(DeviceCommands, TwoApprovalsWrapAfreshAndTheGenerationDecides) {
  auto first = set_up_desk();
  const std::string a = "0a0a0a0a-0000-4000-8000-00000000000a";
  const std::string b = "0b0b0b0b-0000-4000-8000-00000000000b";
  std::vector<uint8_t> key(32, 0x42);
  pending("jkt-a", a, key);
  const std::string code = account::device_code(key);
  EXPECT_EQ(text(run(device_approve(*first->account, a, code))), R"({"ok":true})");
  const std::string once = server_->book().last_body("/v1/devices/" + a + "/approve");
  pending("jkt-a", a, key);  // waiting again, with the same key
  EXPECT_EQ(text(run(device_approve(*first->account, a, code))), R"({"ok":true})");
  EXPECT_NE(server_->book().last_body("/v1/devices/" + a + "/approve"), once);

  // The session moves while the approval is under way: the server took it, the answer is still refused.
  pending("jkt-b", b, key);
  const std::string path = "/v1/devices/" + b + "/approve";
  EXPECT_EQ(text(signed_out_in_flight(*first, path, [&] { return run(device_approve(*first->account, b, code)); })),
            R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->book().devices(account_id_).back().status, "active");
}

TEST_F(DeviceCommands, WrapKeysOfOtherLengthsAreListedAndDeniedButNeverApproved) {
  auto first = set_up_desk();
  const std::string a = "1a1a1a1a-0000-4000-8000-00000000001a";
  for (size_t size : {size_t{31}, size_t{33}}) {
    pending("jkt-" + std::to_string(size), a, std::vector<uint8_t>(size, 0x21));
    auto listed = run(devices_list(*first->account));
    const json::Value* d = device_of(listed, a);
    ASSERT_TRUE(d) << text(listed);
    const std::string code = d->find("code")->as_string();
    EXPECT_EQ(code.size(), 7u);
    EXPECT_EQ(text(run(device_approve(*first->account, a, code))), R"({"error":"damaged","ok":false})") << size;
    EXPECT_EQ(server_->count("/v1/devices/" + a + "/approve"), 0u);
    EXPECT_EQ(text(run(device_deny(*first->account, a))), R"({"ok":true})") << size;
    EXPECT_FALSE(device_of(run(devices_list(*first->account)), a));
  }
  // An active device, an empty id and one the account never had are not pending: nothing is sent.
  const std::string mine = server_->book().devices(account_id_).front().id;
  for (const std::string& id : {mine, std::string(), std::string("nobody")}) {
    EXPECT_EQ(text(run(device_deny(*first->account, id))), R"({"error":"not-found","ok":false})") << id;
    EXPECT_EQ(text(run(device_approve(*first->account, id, "000 000"))), R"({"error":"not-found","ok":false})") << id;
    EXPECT_EQ(server_->count("/v1/devices/" + id + "/deny"), 0u);
  }
  EXPECT_EQ(server_->book().devices(account_id_).size(), 1u);
}

TEST_F(DeviceCommands, ACodeWithLeadingZerosIsComparedAsListed) {
  auto first = set_up_desk();
  // A wrap key whose code begins with "000 ": the zeros are part of the text to confirm.
  std::vector<uint8_t> key(32, 0);
  std::string code;
  for (uint32_t i = 0; i < 200000 && code.rfind("000 ", 0) != 0; ++i) {
    std::memcpy(key.data(), &i, sizeof i);
    code = account::device_code(key);
  }
  ASSERT_EQ(code.rfind("000 ", 0), 0u) << code;
  const std::string id = "2b2b2b2b-0000-4000-8000-00000000002b";
  pending("jkt-z", id, key);
  EXPECT_EQ(device_of(run(devices_list(*first->account)), id)->find("code")->as_string(), code);
  for (const std::string& typed : {code.substr(4), "000" + code.substr(4), std::string("0 ") + code.substr(4)})
    EXPECT_EQ(text(run(device_approve(*first->account, id, typed))), R"({"error":"damaged","ok":false})") << typed;
  EXPECT_EQ(server_->count("/v1/devices/" + id + "/approve"), 0u);
  EXPECT_EQ(text(run(device_approve(*first->account, id, code))), R"({"ok":true})");
}

TEST_F(DeviceCommands, RemovalTakesOnlyUuidsAndCountsOnlyForTheSameSession) {
  auto first = set_up_desk();
  const std::string upper = "ABCDEF01-2345-4678-9ABC-DEF012345678";
  server_->book().set_device(account_id_, "jkt-u", "active", std::nullopt, upper);
  const size_t before = server_->book().devices(account_id_).size();
  for (const std::string& id : {upper.substr(1), upper + "0", std::string("ABCDEF0-12345-4678-9ABC-DEF012345678"),
                                std::string("GBCDEF01-2345-4678-9ABC-DEF012345678"), std::string(),
                                std::string("../../v1/me-xxxx-xxxx-xxxx-xxxxxxxxxxx")}) {
    EXPECT_EQ(text(run(device_remove(*first->account, id))), R"({"error":"not-found","ok":false})") << id;
    EXPECT_EQ(server_->count("/v1/devices/" + id + "/remove"), 0u) << id;
  }
  EXPECT_EQ(server_->book().devices(account_id_).size(), before);

  // Upper case goes out unchanged; a UUID the account does not hold is the server's "not-found".
  EXPECT_EQ(text(run(device_remove(*first->account, upper))), R"({"ok":true})");
  EXPECT_EQ(server_->count("/v1/devices/" + upper + "/remove"), 1u);
  EXPECT_EQ(server_->book().devices(account_id_).size(), before - 1);
  EXPECT_EQ(text(run(device_remove(*first->account, upper))), R"({"error":"not-found","ok":false})");

  const std::string late = "3c3c3c3c-0000-4000-8000-00000000003c";
  server_->book().set_device(account_id_, "jkt-l", "active", std::nullopt, late);
  EXPECT_EQ(text(signed_out_in_flight(*first, "/v1/devices/" + late + "/remove",
                                      [&] { return run(device_remove(*first->account, late)); })),
            R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->book().devices(account_id_).size(), before - 1);  // the server removed it all the same
  EXPECT_EQ(text(run(device_remove(*first->account, late))), R"({"error":"unauthorized","ok":false})");
}

// A second desktop that really signed in, under the id the stand-in gave it: approved, then removed,
// as the devices window does it with the ids it is listed with.
TEST_F(DeviceCommands, ADesktopThatSignedInIsApprovedAndRemovedByItsListedId) {
  auto first = set_up_desk();
  auto second = signed_in_desk();
  auto listed = run(devices_list(*first->account));
  ASSERT_TRUE(listed) << listed.error();
  const json::Value* other = nullptr;
  for (const auto& d : listed->find("devices")->as_array())
    if (!d.find("current")->as_bool()) other = &d;
  ASSERT_TRUE(other) << text(listed);
  const std::string id = other->find("id")->as_string();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(text(run(device_approve(*first->account, id, other->find("code")->as_string()))), R"({"ok":true})");

  EXPECT_EQ(text(run(device_remove(*first->account, id))), R"({"ok":true})");
  EXPECT_EQ(server_->count("/v1/devices/" + id + "/remove"), 1u);
  EXPECT_FALSE(device_of(run(devices_list(*first->account)), id));
  EXPECT_EQ(server_->book().devices(account_id_).size(), 1u);
}

TEST_F(DeviceCommands, NotificationsAndLogComeBackWholeAndNormalised) {
  auto d = signed_in_desk();
  struct Case {
    const char* path;
    const char* reply;
    const char* answer;
  };
  const Case cases[] = {
      {"/v1/notifications", R"({"notifications":[]})", R"({"notifications":[],"ok":true})"},
      {"/v1/security-log", R"({"events":[]})", R"({"events":[],"ok":true})"},
      // Absent optional members come back as "", extra members are dropped, the order is the server's.
      {"/v1/notifications",
       R"({"notifications":[{"kind":"password-reset","id":"2","at":"2026-02-02T00:00:00Z","extra":1},)"
       R"({"id":"1","kind":"device-pending","at":"2026-01-01T00:00:00Z","device":"Laptop"}],"more":true})",
       R"({"notifications":[{"at":"2026-02-02T00:00:00Z","device":"","id":"2","kind":"password-reset"},)"
       R"({"at":"2026-01-01T00:00:00Z","device":"Laptop","id":"1","kind":"device-pending"}],"ok":true})"},
      {"/v1/security-log",
       R"({"events":[{"id":"9","kind":"login","at":"t","ip":"192.0.2.1"},{"device":"Pad","at":"u","id":"8","kind":"x"}]})",
       R"({"events":[{"at":"t","device":"","id":"9","ip":"192.0.2.1","kind":"login"},)"
       R"({"at":"u","device":"Pad","id":"8","ip":"","kind":"x"}],"ok":true})"},
      // One item that does not read fails the whole list.
      {"/v1/notifications", R"({"notifications":[{"id":"1","kind":"k","at":"a"},{"id":"2","kind":"k"}]})",
       R"({"error":"network","ok":false})"},
      {"/v1/notifications", R"({"notifications":[{"id":"1","kind":"k","at":"a","device":null}]})",
       R"({"error":"network","ok":false})"},
      {"/v1/notifications", R"({"notifications":[{"id":1,"kind":"k","at":"a"}]})", R"({"error":"network","ok":false})"},
      {"/v1/notifications", R"({"items":[]})", R"({"error":"network","ok":false})"},
      {"/v1/security-log", R"({"events":[{"id":"1","kind":"k","at":"a","ip":"x","ip":"y"}]})",
       R"({"error":"network","ok":false})"},
      {"/v1/security-log", R"({"events":[{"id":"1","at":"a"}]})", R"({"error":"network","ok":false})"},
      {"/v1/security-log", R"({"events":)", R"({"error":"network","ok":false})"},
  };
  for (const auto& c : cases) {
    server_->set_fault(c.path, {.status = 200, .body = c.reply});
    const bool feed = std::string_view(c.path) == "/v1/notifications";
    EXPECT_EQ(text(run(feed ? notifications_list(*d->account) : security_log(*d->account))), c.answer) << c.reply;
    server_->clear_faults();
  }
  server_->set_fault("/v1/security-log", {.status = 429, .body = R"({"type":"rate-limited","retry_after":7})"});
  EXPECT_EQ(text(run(security_log(*d->account))), R"({"error":"rate-limited","ok":false,"retryAfterS":7})");
  server_->clear_faults();

  // A good list fetched while the session moved is not answered.
  EXPECT_EQ(text(signed_out_in_flight(*d, "/v1/notifications", [&] { return run(notifications_list(*d->account)); })),
            R"({"error":"unauthorized","ok":false})");
  // Signed out: no token, no request.
  const uint64_t asked = server_->count("/v1/security-log");
  EXPECT_EQ(text(run(security_log(*d->account))), R"({"error":"unauthorized","ok":false})");
  EXPECT_EQ(server_->count("/v1/security-log"), asked);
}

TEST_F(DeviceCommands, FeedbackKeepsItsOrderWithOrWithoutAToken) {
  auto d = signed_in_desk();
  std::thread::id probed;
  auto probe = [&]() {
    probed = std::this_thread::get_id();
    return std::string("app: Quilmar 1.0.59 (quilmar-app.desktop)\nsystem: Test OS (Linux 6.1), x86_64\n");
  };
  auto reports = [&] { return server_->book().reports(); };
  EXPECT_EQ(text(run(feedback_send(d->app(), {" It froze \n", true, false, "zh"}, probe))), R"({"ok":true})");
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(reports()[0].account, account_id_);
  EXPECT_EQ(reports()[0].body, R"({"message":" It froze \n","contact_ok":true,"app_version":"1.0.59",)"
                               R"("platform":"windows-x86_64","lang":"zh"})");
  EXPECT_EQ(probed, std::thread::id());  // not asked for: not probed

  EXPECT_EQ(text(run(feedback_send(d->app(), {"x", false, true, "en"}, probe))), R"({"ok":true})");
  EXPECT_NE(probed, std::thread::id());
  EXPECT_NE(probed, std::this_thread::get_id());  // on the blocking pool
  EXPECT_EQ(reports().back().body,
            R"({"message":"x","contact_ok":false,"app_version":"1.0.59","platform":"windows-x86_64","lang":"en",)"
            R"("diagnostics":"app: Quilmar 1.0.59 (quilmar-app.desktop)\nsystem: Test OS (Linux 6.1), x86_64\n"})");

  // A token step that fails otherwise than "unauthorized" sends nothing.
  d->client()->token.lock()->reset();
  server_->set_fault("/v1/auth/refresh", {.status = 502, .body = ""});
  EXPECT_EQ(text(run(feedback_send(d->app(), {"y", false, false, "ru"}, probe))), R"({"error":"network","ok":false})");
  EXPECT_EQ(reports().size(), 2u);
  server_->clear_faults();

  // Signed out: sent without a token, still with a proof.
  ASSERT_TRUE(account::client_sign_out_local(*d->client()));
  EXPECT_EQ(text(run(feedback_send(d->app(), {"", false, false, "fr"}, probe))), R"({"ok":true})");
  ASSERT_EQ(reports().size(), 3u);
  EXPECT_EQ(reports().back().account, "");
  EXPECT_EQ(reports().back().body,
            R"({"message":"","contact_ok":false,"app_version":"1.0.59","platform":"windows-x86_64","lang":"fr"})");
  server_->set_fault("/v1/feedback", {.status = 503, .body = ""});
  EXPECT_EQ(text(run(feedback_send(d->app(), {"z", false, false, "fr"}, probe))), R"({"error":"network","ok":false})");
}

}  // namespace
}  // namespace quil::desktop
