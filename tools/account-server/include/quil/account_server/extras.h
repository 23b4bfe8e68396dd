#pragma once
// The stand-in's routes beyond the session core and the password sign-in, each with its state and
// its test controls:
//
//   EventFeed       GET /v1/address-book/events (text/event-stream, with an access token). Whatever a
//                   test pushes goes as it stands to every open stream: blocks, comment lines, half a
//                   block. Nothing pushed is silence. `end_all` ends every open stream cleanly. At
//                   most 4 streams a device (a fifth ends its oldest), 16 an account and 256 in all;
//                   beyond those 429 "rate-limited" with "retry_after".
//   AuthDesk        sign-up, which makes a new account with a password and maybe a second factor:
//                     POST /v1/auth/signup, /record, /resend, /verify (the e-mail code), /totp, /finish
//                   and the two-factor switch-off of the token's account:
//                     POST /v1/auth/totp/disable/start, /finish   (a fresh OPAQUE login and the code)
//   AssistanceDesk  remote help on both sides and the server's network key
//                     POST /v1/assistance, GET and DELETE /v1/assistance/{id}, POST /v1/assistance/{id}/approve,
//                     POST /v1/assistance/{id}/heartbeat, POST and GET /v1/assistance/{id}/ready,
//                     POST /v1/assistance/inspect, POST /v1/assistance/{id}/claim,
//                     POST /v1/assistance/{id}/report, GET /v1/network/keys
//                   An approval is the admission statement signed with the network key. Wrong
//                   inspections are limited per account (10), device (10) and address (30) in 10
//                   minutes: beyond, 429 "rate-limited" with "retry_after".
//   BookDesk        the address book's keys, devices and recovery record, session admission and reports
//                     GET /v1/keys, GET /v1/devices, POST /v1/devices/{id}/approve, /remove, /deny,
//                     GET /v1/notifications, GET /v1/security-log (newest first; approvals, denials
//                     and removals are logged), POST /v1/feedback (with or without a token),
//                     GET and PUT /v1/keys/recovery, GET and PUT /v1/address-book (a PUT stores
//                     only over the version it names, else 409 "conflict" with "current_version",
//                     and announces "book" on the event stream), POST /v1/abuse, POST /v1/sessions (a Ticket: a
//                     session id, a net ticket the rendezvous stand-in takes, and with "dev_pk" a host
//                     ticket signed by the test ticket key), POST /v1/sessions/{id}/report
//                   A device is known by its proof key's thumbprint and listed from its sign-in on
//                   (or its first GET /v1/keys, GET /v1/devices, PUT /v1/keys/device). Approvals, a
//                   new recovery record, removals, denials and a stored book are for an active device
//                   that holds the book key; any other device, listed or not, gets 403 "device-pending".
//
// Loopback-only controls (docs/account.md lists them):
//   POST /__test/events/push   {"text":".."}        POST /__test/events/end
//   POST /__test/events/refuse {"count":n,"status":401,"type":"unauthorized"}
//   GET  /__test/events/open                        -> {"open":n}
//   POST /__test/signup/code   {"email":".."}       -> {"code":"<e-mail code>","totp":"<authenticator code>"}
//   GET  /__test/backup-codes?account=acct-1       -> {"backup_codes":[..]}   (made on first ask)
//   GET  /__test/last-body?path=/v1/auth/signup/finish  -> the body of the last such request
//   POST /__test/assistance/claim {"id":".."}      -> a helper's claim, as the receiving side holds it
//   POST /__test/book/device   {"account","jkt","status","wrapped_key":"<base64>"|null,"id"?,
//                               "name"?,"platform"?,"wrap_key"?:"<base64>"}   (pending: notified and logged)
//   POST /__test/book/activity {"account","list":"notifications"|"events","kind","device"?,"ip"?}
//   GET  /__test/book/feedback                       -> {"reports":[{"account","body"}]}
//   POST /__test/book/recovery {"account","wrapped_key":"<base64>"|null}   replaces the recovery record
//   GET  /__test/book/last-body?path=/v1/sessions   -> the body of the last such request
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quil/account_server/server.h"
#include "quil/base/json.h"

namespace quil::account_server {


class EventFeed {
public:
  void push(const std::string& text);
  void end_all();
  // The next `count` opens are refused with this status and Problem type.
  void refuse_next(int count, int status, std::string type);
  size_t open() const;
  // Waits until `n` streams in all have been opened since the start; false when `limit` passed first.
  bool wait_opened(size_t n, std::chrono::milliseconds limit);

  void install(AccountServer::Impl& impl);
  void stop();

  struct Conn;

private:
  // The new stream of a device, or none when the account or the server has as many as it takes.
  std::shared_ptr<Conn> attach(const std::string& account, const std::string& jkt);
  void detach(const std::shared_ptr<Conn>& c);

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  size_t opened_ = 0;
  int refuse_count_ = 0;
  int refuse_status_ = 0;
  std::string refuse_type_;
  bool stopping_ = false;
};

class AuthDesk {
public:
  // The codes of the latest sign-up begun for `email`: the e-mail code, and the authenticator's
  // code once the e-mail code was accepted; empty when none.
  std::pair<std::string, std::string> signup_codes(const std::string& email) const;
  // The account's backup codes, made on first ask; each is good once.
  std::vector<std::string> backup_codes(const std::string& account);
  // Takes one of the account's backup codes: true when it was one (it is then used up).
  bool use_backup_code(const std::string& account, const std::string& code);
  // The code the authenticator would show for the account's latest two-factor set-up; empty when none.
  std::string totp_setup_code(const std::string& account) const;
  // The code mailed for the latest password reset asked for `email`; empty when none.
  std::string reset_code(const std::string& email) const;
  // The body of the last request to one of this desk's paths.
  std::string last_body(const std::string& path) const;

  void install(AccountServer::Impl& impl);

  struct Signup;
  struct Reauth;
  struct Reset;

private:
  mutable std::mutex m_;
  std::map<std::string, std::shared_ptr<Signup>> signups_;  // by pending handle
  std::map<std::string, std::shared_ptr<Reauth>> reauths_;  // by pending handle
  std::map<std::string, std::shared_ptr<Reset>> resets_;    // by pending handle
  std::map<std::string, std::vector<std::string>> backup_;  // by account id
  std::map<std::string, std::string> last_bodies_;
};

class AssistanceDesk {
public:
  AssistanceDesk();
  // A helper's claim on the assistance `id`, made here as a helper's request would make it: the
  // claim as JSON in the receiving side's form, or none for an unknown id.
  // The helper account is a fresh id unless `helper_account` names one of the stand-in's accounts.
  std::optional<std::string> claim(const std::string& id, const std::string& helper_account = {});
  // The network key's id (16 hex digits) and public key.
  std::string key_id() const;
  std::array<uint8_t, 32> public_key() const;
  // The reports stored for the assistance `id`, first first.
  struct Report {
    std::string report_id, claimed, details;
    int64_t stored_at = 0;
  };
  std::vector<Report> reports(const std::string& id) const;
  // "METHOD /path" of every request on the remote-help paths so far, oldest first (at most 4096).
  std::vector<std::string> requests() const;
  // How many heartbeats the receiving side sent for `id`.
  uint64_t heartbeats(const std::string& id) const;

  // For the helper's tests: an assistance as a receiving computer would have published it, with the
  // given host key and pairing secret and `life_s` seconds to live (from the server's clock); with
  // `ready_at_claim` the receiving computer takes a claim as soon as it is made.
  struct Offer {
    std::string id, code;
    int64_t expires_at = 0;
  };
  Offer offer(const std::array<uint8_t, 32>& host_key, const std::array<uint8_t, 32>& pair_secret, int64_t life_s = 600,
              bool ready_at_claim = false);
  // The viewer key (64 hex digits) of the claim on `id`; none before a claim.
  std::optional<std::string> claim_of(const std::string& id) const;
  // As if the receiving computer had taken the claim of `id`.
  void set_ready(const std::string& id);
  // Runs on each inspection ("inspect") and claim ("claim") reply before it goes out; empty: none.
  void edit_replies(std::function<void(std::string_view step, json::Value& reply)> edit);

  void install(AccountServer::Impl& impl);

  struct Help;

private:
  mutable std::mutex m_;
  AccountServer::Impl* impl_ = nullptr;
  std::function<void(std::string_view, json::Value&)> edit_;
  std::vector<std::string> log_;
  std::array<uint8_t, 64> secret_{};
  std::array<uint8_t, 32> public_{};
  std::map<std::string, std::shared_ptr<Help>> helps_;  // by id
  // Times of the wrong inspections in the window, oldest first, by "account <id>", "device <jkt>"
  // and "address <ip>".
  std::map<std::string, std::deque<int64_t>> wrong_;
};

class BookDesk {
public:
  struct Device {
    std::string id;
    std::string jkt;
    std::string status = "active";
    std::optional<std::vector<uint8_t>> wrapped_key;
    // As GET /v1/devices lists it; an unset wrap key is listed as 32 bytes of 0x11. The name and
    // platform are what the device said of itself when it signed in (none: empty).
    std::string name;
    std::string platform;
    std::optional<std::vector<uint8_t>> wrap_key;
    // Seconds since the epoch: when it joined the account, and its last request to the list.
    int64_t added_s = 0;
    int64_t seen_s = 0;
    std::string address;  // where it signed in from, as the server saw it
  };
  // One account's notification or security-log entry, as the server lists it.
  struct Activity {
    std::string kind;
    std::string device;
    std::string ip;
  };
  // A problem report as it came: the body and the account of its token ("" without one).
  struct Report {
    std::string account;
    std::string body;
  };
  struct Recovery {
    std::vector<uint8_t> wrapped_key;
    std::vector<uint8_t> check;
  };
  // Sets (or adds) the device of proof key `jkt` in `account`: its status and the book key wrapped to it.
  void set_device(const std::string& account, const std::string& jkt, std::string status,
                  std::optional<std::vector<uint8_t>> wrapped_key, std::string id = "");
  // Replaces the account's recovery record (none: removes it); the check is kept empty.
  void set_recovery(const std::string& account, std::optional<std::vector<uint8_t>> wrapped_key);
  std::optional<Recovery> recovery(const std::string& account) const;
  std::vector<Device> devices(const std::string& account) const;
  // The name, platform and wrap public key the device list gives the device `id`.
  void describe_device(const std::string& account, const std::string& id, std::string name, std::string platform,
                       std::optional<std::vector<uint8_t>> wrap_key);
  // What the device of proof key `jkt` said of itself when it signed in: taken over when that key
  // joins an account's list of devices. A password sign-in also gives its wrap key and address.
  void describe_signing_in(const std::string& jkt, std::string name, std::string platform,
                           std::optional<std::vector<uint8_t>> wrap_key = std::nullopt, std::string address = "");
  // The device of proof key `jkt` in `account`, added when it asks for the first time: active when the
  // account has no device yet, otherwise pending until an active device approves it. True when it
  // was added as pending (the caller announces it on the event stream).
  bool join(const std::string& account, const std::string& jkt);
  // Whether the device of `jkt` is listed in `account` as active and holds the book key: what handing
  // the key on, a new recovery record, removals and a stored book ask of the asker.
  bool may_hand_on(const std::string& account, const std::string& jkt) const;
  // The notification and log entry of a device that signed in and waits for approval.
  void announce_pending(const std::string& account, const std::string& id);
  // Adds an entry to the account's notifications (`feed`) or security log (otherwise), stamped now.
  void add_activity(const std::string& account, bool feed, Activity a);
  std::vector<Report> reports() const;
  // Stores the account's sealed address book under `version` (GET "/v1/address-book" answers it).
  void set_book(const std::string& account, int64_t version, std::vector<uint8_t> blob);
  // The body of the last request to a path of this desk (as the request named it).
  std::string last_body(const std::string& path) const;
  void install(AccountServer::Impl& impl);

private:
  void note_body(const std::string& path, const std::string& body);
  mutable std::mutex m_;
  std::map<std::string, std::vector<Device>> devices_;  // by account
  std::map<std::string, Recovery> recovery_;            // by account
  std::map<std::string, std::pair<int64_t, std::string>> books_;  // by account: version, the body a read answers
  std::map<std::string, std::string> last_bodies_;
  struct SigningIn {
    std::string name, platform;
    std::optional<std::vector<uint8_t>> wrap_key;
    std::string address;
  };
  std::map<std::string, SigningIn> signing_in_;  // by proof key
  bool join_locked(const std::string& account, const std::string& jkt);
  // A device of proof key `jkt` as it joins a list: described as it signed in, added and seen now.
  Device new_device_locked(const std::string& jkt, std::string status, std::optional<std::vector<uint8_t>> wrapped_key,
                           std::string id = "");
  // Whether the account has an address-book key: held by one of its devices or by its recovery record.
  bool has_key_locked(const std::string& account) const;
  bool may_hand_on_locked(const std::string& account, const std::string& jkt) const;
  struct Stamped {
    std::string id;
    std::string at;
    Activity a;
  };
  void add_activity_locked(const std::string& account, bool feed, Activity a);
  std::map<std::string, std::vector<Stamped>> feed_, log_;  // by account, oldest first
  std::vector<Report> reports_;
  uint64_t next_activity_ = 1;
};

}  // namespace quil::account_server
