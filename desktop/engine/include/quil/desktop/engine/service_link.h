#pragma once
// The desktop's link to the host worker that the system service runs. Where the service "QuilmarHost"
// is installed, the desktop never hosts in its own process: it drives the worker over the host pipe
// with command lines (service_commands.h) and reads the worker's status, events and replies.
//
//   ServiceLink* link = service_link_attach(app);          // none: not installed, host in process
//   if (link) {
//     link->activation_requested = true;
//     (void)link->send_line(link_cmd_activate());           // "the host service is not connected"?
//     json::Value status = link->host_status();
//   }
//
// The link is made once per process and never freed. Its connection task connects to the pipe,
// accepts it only when the serving process runs as the system account (uid 0), says hello, and
// reconnects for ever: 250 ms after a lost connection, then 500 ms, 1 s, 2 s, 2 s, ... Every
// connection has a generation (1, 2, ...); commands that wait for a reply carry it, and a reply,
// a waiting call or a line of an older connection is dropped. Replies are waited for with the clock
// seam's time (15 s; 10 s for the request-shown report); at most 8 shown reports and 32
// device-grant calls wait at once.
//
// Lock order: the link lock, then the connection lock, then the status lock and the reply tables.
// No line is written and no event emitted while the status lock or a table lock is held.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/host.h"
#include "quil/desktop/engine/host_stores.h"
#include "quil/desktop/engine/host_ticket.h"
#include "quil/desktop/engine/native.h"
#include "quil/desktop/engine/service_commands.h"
#include "quil/platform/local_socket.h"
#include "quil/records/desktop/host_pipe.h"
#include "quil/records/desktop/lease.h"
#include "quil/records/host/session_events.h"
#include "quil/records/host/store_records.h"

namespace quil::desktop {

inline constexpr std::string_view kNotConnected = "the host service is not connected";
inline constexpr std::string_view kDisconnected = "the host service disconnected";
inline constexpr size_t kLinkLineLimit = 1'048'576;  // the worker's own pipe limit
inline constexpr size_t kShownWaitLimit = 8;
inline constexpr size_t kDeviceGrantsWaitLimit = 32;
inline constexpr uint64_t kReplyWaitMs = 15'000;
inline constexpr uint64_t kShownWaitMs = 10'000;
inline constexpr size_t kAssistanceWaitLimit = 16;

// ---- The worker's lines

struct AnswerResult {
  std::string command_id;
  uint64_t connection_generation = 0;
  std::string req;
  int64_t code = 0;
  uint64_t session_epoch = 0;
  bool operator==(const AnswerResult&) const = default;
};

namespace msg {
struct Invalid {
  bool operator==(const Invalid&) const = default;
};
struct Other {
  bool operator==(const Other&) const = default;
};
struct Status {
  json::Value object;
  bool operator==(const Status&) const = default;
};
struct Incoming {
  json::Value object;
  bool operator==(const Incoming&) const = default;
};
struct IncomingGone {
  std::string req;
  std::string reason;
  bool operator==(const IncomingGone&) const = default;
};
struct Notice {
  std::string what;
  bool operator==(const Notice&) const = default;
};
}  // namespace msg

using HostMessage = std::variant<msg::Invalid, msg::Other, msg::Status, msg::Incoming, msg::IncomingGone, msg::Notice,
                                 records::AccessPolicy, AnswerResult, records::HostReply, host::SecurityNote,
                                 host::SessionEnd>;

// One line of the worker (white space around it allowed) as a message. Never fails: a line that does
// not read, or breaks its kind's rules, is `Invalid`; an unknown "t" is `Other`. "security" and
// "session_ended" (session_events.h) come from workers that report them; others never send them.
HostMessage service_parse_message(std::string_view line);

// The replies' readers: what a waiting call gets of a reply.
// "password_result" against the state the call asked for (true: set).
tl::expected<void, std::string> link_reply_error_code(const records::PasswordReply& r, bool expect_enabled);
// A grant id ("g-" and 64 lower-case hexadecimal digits) and a permission name the worker takes.
bool grant_id_valid(std::string_view id);
bool perm_known(std::string_view perm);
// "device_grants_result": the snapshot when it keeps every rule of the listing.
tl::expected<json::Value, std::string> link_device_grants_reply(const records::DeviceGrantsReply& r);
// "owner_binding_result": the binding (none: no binding) when it passes its checks.
tl::expected<std::optional<records::OwnerBinding>, std::string> link_owner_binding_reply(
    const records::OwnerBindingReply& r, const std::optional<std::string>& expected_host_key);

// The front end's host status ("HostStatus") from the worker's last status (none: read as {}),
// with the checked account of the running session when there is one.
struct CheckedAccount {
  std::string account;
  bool agent = false;
};
json::Value link_host_status_from_json(const json::Value* snapshot, const std::optional<CheckedAccount>& account);
// The same as compact JSON text (the payload of "engine-host").
std::string link_host_status_text(const json::Value* snapshot, const std::optional<CheckedAccount>& account);

// The viewer of an "incoming" message or a status "session": its 32-byte key (standard base64), its
// host ticket (bytes; none when absent) and the dialled address (0 when absent or unreadable). None
// without a readable key, or with a ticket text that does not decode.
struct ViewerIdentity {
  host::Key32 viewer_pk{};
  std::vector<uint8_t> ticket;
  uint64_t dialed = 0;
  bool operator==(const ViewerIdentity&) const = default;
};
std::optional<ViewerIdentity> link_viewer_identity(const json::Value& message);
// The block of a refused request's viewer (none without a "key" text or a viewer identity), with the
// complaint about it (the viewer's host ticket and the claimed text) when the person reports it.
struct LinkBlock {
  host::Block block;
  std::optional<BlockComplaint> complaint;
};
std::optional<LinkBlock> service_block_entry_from_request(const json::Value& message,
                                                          const std::optional<std::string>& account,
                                                          const AnswerBlock& block);

// The `IncomingRequest` the front end shows for the worker's "incoming" message, with the checked
// account of the viewer's host ticket when it verified.
json::Value link_incoming_from_json(const json::Value& message, const std::optional<host::VerifiedTicket>& ticket);
// The request window's payload for that request (`received_at` falls back to the wall clock).
json::Value link_window_payload(const json::Value& request, bool rotating, bool fresh);
// The worker's answer result as the front end's word: none (success) or an error word.
std::optional<std::string> link_answer_error(const AnswerResult& r, bool accepted);

// ---- The link

enum class LinkPurpose { hosting, assistance };

// A remote-help preparation on the worker, under the authority nonce it was prepared with: the
// prepare line's command id (the worker's lease id) and the lease last received for it, if any.
struct AssistancePreparation {
  std::string prepare_id;
  std::optional<records::Lease> lease;
};

struct LinkOptions {
  App app;
  std::filesystem::path pipe;                     // places::host_pipe()
  std::optional<std::filesystem::path> host_dir;  // the folder of blocked.json; none: kept in memory only
  // Where the link's log lines go; empty: the engine log under "app".
  std::function<void(std::string_view)> log;
};

// A device grant to set: "g-" + the client key, its revision, and the new state.
struct GrantSet {
  std::string id;
  uint64_t revision = 0;
  bool enabled = false;
  std::vector<std::string> perms;
};

class ServiceLink {
public:
  // Makes a link (never freed; the process keeps a reference to every link made) and, for hosting,
  // attaches the app. Nothing connects until start().
  static ServiceLink& create(LinkOptions options, LinkPurpose purpose);
  // Starts the connection task, once.
  void start();

  // The two flags of how the desktop presents itself; a change of "attached and not held" says
  // hello again on the current connection.
  void set_app_attached(bool attached);
  void set_assistance_hold(bool held);
  bool presents() const;
  // Hosting through the service was started and not stopped (the host start and stop set it).
  std::atomic<bool> activation_requested{false};

  // Queues one finished line for the current connection; never waits. kNotConnected without one.
  tl::expected<void, std::string> send_line(std::string_view line);
  tl::expected<void, std::string> send_secret_line(SecretBytes line);
  bool is_current(uint64_t generation) const;
  std::optional<uint64_t> current_generation() const;

  // The host status built from the worker's last status ("HostStatus"); the snapshot itself.
  json::Value host_status() const;
  std::optional<json::Value> status_snapshot() const;
  void emit_host() const;

  // ---- Exchanges with the worker (each waits for its reply; no lock is held while waiting)

  // "get" (no grant) or "set". Errors: "invalid-device-grant", kNotConnected, "device-grants-unsupported",
  // "device-grants-unavailable", "device-grants-timeout", kDisconnected, the worker's own words.
  tl::expected<json::Value, std::string> device_grants_call(std::string_view account, const std::optional<GrantSet>& set);
  // Sets (a password) or clears (none) the permanent password; on success the credential store
  // follows. Errors: "password-invalid", kNotConnected, "host-password-unavailable",
  // "host-password-timeout", kDisconnected, the worker's own words, the store's error.
  tl::expected<void, std::string> password_call(const std::optional<SecretBytes>& password);
  // Asks the worker for its owner binding of `account_id`. Errors: "owner-binding-unavailable",
  // "owner-binding-timeout", kNotConnected, kDisconnected, the worker's own words.
  tl::expected<std::optional<records::OwnerBinding>, std::string> owner_binding_call(
      std::string_view account_id, const std::map<std::string, uint64_t>& access_floors);
  // Adopts the account the worker reported as owner of its device grants on the current connection.
  tl::expected<void, std::string> adopt_grant_owner(std::string_view account);
  std::optional<std::string> bound_account() const;
  // The person's answer through the worker ("answer" tracked; the "answer_result").
  tl::expected<AnswerResult, std::string> answer_call(const AnswerArgs& args);
  // The request window shows `req`: the worker starts the person's time. Errors: kNotConnected,
  // "host-shown-unsupported", "host-shown-busy", "host-shown-timeout", kDisconnected, the worker's word.
  tl::expected<records::RequestShownReply, std::string> request_shown_call(std::string_view req,
                                                                           std::string_view worker_generation,
                                                                           uint64_t received_us);

  // ---- Remote help through the worker (service_assistance.h builds on these)

  // One assistance operation and its matched "assistance_result" (see assistance_service_call).
  tl::expected<records::AssistanceReply, std::string> assistance_call(json::Value operation,
                                                                      std::string_view expected_operation,
                                                                      const std::optional<records::Nonce>& nonce,
                                                                      std::optional<std::string> command_id);
  // Queues `line` only on the connection of `generation`: "assistance-stale" on another one,
  // kNotConnected without one.
  tl::expected<void, std::string> send_line_on(uint64_t generation, std::string_view line);
  // The worker's last status with the generation it came under, and the announced request.
  struct StatusView {
    uint64_t generation = 0;
    std::optional<json::Value> snapshot;
    std::optional<json::Value> announced;
  };
  StatusView status_view() const;
  // Whether the current connection's status offers `capability` (the JSON value true).
  bool offers(std::string_view capability) const;
  // The preparations of remote help (lock "preparation"; held only for lookups and changes).
  std::mutex preparation_lock;
  std::map<records::Nonce, AssistancePreparation> assistance_sessions;

  // ---- The engine façade's service branches

  // engine_host_start: attaches the app, asks the worker to host (once until stopped) and gives the
  // host status.
  tl::expected<json::Value, std::string> host_start();
  // engine_host_stop: the next connection does not ask the worker to host (nothing is sent).
  void host_stop();
  // engine_end_session / engine_end_session_if_current through the worker (the epoch as decimal text:
  // "invalid-session-epoch" when it does not read or is 0); kNotConnected without a connection.
  tl::expected<void, std::string> end_session();
  tl::expected<void, std::string> end_session_if_current(std::string_view instance, std::string_view epoch);
  // engine_answer through the worker: the announced request's answer line and its "answer_result";
  // a refused viewer with "block" is blocked once the worker confirmed. Errors:
  // "host-answer-unsupported", "request-gone", kNotConnected, "host-answer-timeout", kDisconnected,
  // "request-not-head", "host-activation-failed".
  tl::expected<void, std::string> answer_request(std::string_view req, bool accept, std::vector<std::string> perms,
                                                 std::optional<bool> remember,
                                                 const std::optional<AnswerBlock>& block);
  // incoming_request_presented through the worker: the request window shows `req` at `revision`.
  // Errors: "request-gone", "host-unavailable", "host-shown-unsupported", "host-shown-busy",
  // "host-shown-timeout", kDisconnected, the worker's word.
  tl::expected<void, std::string> report_shown(std::string_view req, std::string_view revision);
  // The main window's page lost its process: the request announced there goes over to the request
  // window, with its times (the page loaded again starts with no list). Whether one went over.
  bool leave_main_window();
  // The main window's page listens for its requests now: the request announced there while it was still
  // starting is announced to it again. Whether there was one.
  bool main_listens();

  // ---- Blocked viewers

  // The request currently announced to the person (the worker's "incoming" object), if any.
  std::optional<json::Value> announced_request() const;
  // A request ended: the announced one is released when it is this req; "gone" is emitted.
  void request_outcome(std::string_view req, std::string_view reason);

  std::vector<host::Block> blocked_copy() const;
  // The front end's address book replaces the list with the bound account's blocks (engine_set_blocks):
  // entries without a readable viewer key are dropped, a later entry of the same key wins. A changed
  // list is saved and sent, and returning viewers newly blocked are revoked. "invalid-device-grant"
  // for an account that is not 1-128 of letters, digits, "-" and "_".
  tl::expected<void, std::string> set_blocks(std::string_view account, std::vector<host::Block> entries);
  // The connection that may take device-grant lines: attached, not held, and the current status says
  // "device_grants_v1"; none otherwise.
  std::optional<uint64_t> device_grants_generation() const;
  // Adds (or replaces) a block, saves blocked.json and tells the worker. With a complaint, the
  // account service is told too (App::services) and, once it took it, the entry is marked reported.
  void block_add(host::Block block, std::optional<BlockComplaint> complaint = std::nullopt);
  void unblock(std::string_view id);

  // ---- The transport (the connection task's; tests drive one connection with a socket pair)

  // One accepted connection from set-up to tear-down; returns when it ends.
  void serve_connection(local::LocalStream stream);
  // One line of the connection of `generation`, under the link lock.
  void dispatch(std::string_view line, uint64_t generation);

  // ---- Host tickets of the account service

  // A viewer's host ticket against the held ticket keys, for the address it dialled (the host's own
  // `address` when it dialled none). `key_unknown`: the ticket names a key the link does not hold.
  struct TicketCheck {
    std::optional<host::VerifiedTicket> ticket;
    bool key_unknown = false;
  };
  TicketCheck verify_ticket(const ViewerIdentity& viewer, std::string_view address) const;
  // Asks the account service (App::services) for the current ticket keys on a thread of its own and
  // takes them in; a signed-out app or a failed fetch changes nothing.
  void account_check();
  // Fresh ticket keys: held, sent to the worker, and the announced request and the running session
  // checked again (a blocked account is refused, or its session ended).
  void take_ticket_keys(std::vector<host::TicketKey> keys);
  // "set_ticket_keys" once keys were fetched and the worker takes device-grant lines.
  void push_ticket_keys();

  // Connection attempts made so far (for the back-off's tests and diagnostics).
  uint64_t attempts() const { return attempts_.load(); }

#ifdef QUIL_SERVICE_LINK_TESTING
  // Test builds only: accept a pipe served by this uid too (tests that do not run as root), and
  // stop the connection task (it ends after its current step).
  void test_accept_uid(uid_t uid) { test_uid_ = static_cast<int64_t>(uid); }
  void test_stop();
#endif

  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

private:
  struct Waiter;
  struct Conn;
  struct PendingEntry;
  enum class Window { undecided, main, request };
  struct LinkState {
    uint64_t generation = 0;
    std::optional<json::Value> snapshot;
    std::optional<json::Value> announced;  // the request shown to the person (its "incoming" object)
    std::optional<host::VerifiedTicket> announced_ticket;  // its viewer's checked host ticket
    std::optional<ViewerIdentity> session_identity;        // the viewer of the running session
    std::optional<host::VerifiedTicket> session_account;   // that viewer's checked host ticket
    Window window = Window::undecided;     // where the last new request was put
  };
  struct OwnerSlot {
    uint64_t generation = 0;
    std::optional<std::string> account;
  };

  ServiceLink(LinkOptions options, LinkPurpose purpose);
  void connect_task();
  bool owner_accepted(const local::LocalStream& s) const;
  void log(std::string_view text) const;
  void note_outage(std::string_view text);
  void fail_waits(std::optional<uint64_t> generation);
  void hello_if_changed(bool before);
  bool presents_locked() const { return app_attached_ && !assistance_hold_; }
  std::string set_blocked_line() const;
  void push_blocks();
  void push_account_blocks(bool presenting);
  std::optional<uint64_t> device_grants_generation_with(bool presenting) const;
  void save_blocked();
  void complaint_task(std::string key, BlockComplaint complaint);

  void dispatch_locked(std::string_view line, uint64_t generation);
  void on_status(json::Value status, uint64_t generation);
  void on_access_policy(const records::AccessPolicy& p, uint64_t generation);
  void on_security(const host::SecurityNote& note);
  void on_reply(records::HostReply reply, uint64_t generation);
  void on_answer_result(AnswerResult r, uint64_t generation);
  void on_incoming(const json::Value& incoming, uint64_t generation);
  void on_account_request();
  void push_ticket_keys_with(bool presenting);
  std::optional<CheckedAccount> checked_account_locked() const;
  bool account_blocked(const std::string& account) const;

  // A tracked exchange: registers the entry, queues the line built for (command id, generation)
  // while the connection lock is held, waits, removes the entry.
  using Built = std::variant<std::string, SecretBytes>;
  struct Exchange;
  tl::expected<std::shared_ptr<PendingEntry>, std::string> begin(Exchange& x);
  tl::expected<std::variant<records::HostReply, AnswerResult>, std::string> finish(
      Exchange& x, const std::shared_ptr<PendingEntry>& entry);
  tl::expected<std::variant<records::HostReply, AnswerResult>, std::string> exchange(Exchange& x);
  void forget(PendingEntry& e);
  static void as_shown_report(Exchange& x);

  LinkOptions options_;
  mutable std::mutex link_lock_;
  bool app_attached_ = false;
  bool assistance_hold_ = false;
  uint32_t unreadable_logged_ = 0;  // this connection's unreadable lines logged (under the link lock)

  mutable std::mutex conn_lock_;
  std::shared_ptr<Conn> writer_;
  uint64_t writer_generation_ = 0;
  std::atomic<uint64_t> connection_counter_{0};

  mutable std::mutex status_lock_;
  LinkState state_;

  mutable std::mutex pending_lock_;
  records::WaitingCommands<std::shared_ptr<PendingEntry>> waiting_;
  std::map<std::string, std::shared_ptr<PendingEntry>, std::less<>> answers_;
  std::set<std::shared_ptr<PendingEntry>> live_;  // every waiting entry, for the disconnection

  mutable std::mutex owner_lock_;
  OwnerSlot grant_owner_reported_;
  OwnerSlot grant_owner_bound_;

  std::mutex password_gate_;
  std::atomic<bool> unattended_synced_{false};

  mutable std::mutex blocked_lock_;
  std::vector<host::Block> blocked_;
  // The bound account's blocks as the address book gave them; never held with blocked_lock_.
  mutable std::mutex account_blocks_lock_;
  std::optional<std::pair<std::string, std::vector<host::Block>>> account_blocks_;
  std::atomic<uint64_t> account_blocks_sent_generation_{0};

  mutable std::mutex ticket_keys_lock_;
  std::vector<host::TicketKey> ticket_keys_;
  std::atomic<bool> ticket_keys_fetched_{false};

  std::atomic<bool> outage_noted_{false};
  std::atomic<uint64_t> attempts_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::thread task_;
  int64_t test_uid_ = -1;
};

// ---- The process's link

// Whether the service "QuilmarHost" is installed (an access-denied answer counts as installed).
bool service_host_installed();
// The first call decides, once per process: the link (service installed) or none. Later calls give
// the same answer whatever their purpose.
ServiceLink* service_link_init(const App& app, LinkPurpose purpose);
// The link if it was made; never makes it.
ServiceLink* service_link_get();
// The host start's step: the link (attached) or none.
ServiceLink* service_link_attach(const App& app);
#ifdef QUIL_SERVICE_LINK_TESTING
// Test builds only: `link` becomes the process's link, as if the service had been found installed.
void service_link_test_install(ServiceLink* link);
#endif

}  // namespace quil::desktop
