#pragma once
// The desktop hosting in its own process: starting and stopping the native engine's host, the host's
// callbacks (status, agent name, session, and the incoming-request queue's arrival, departure and
// admission), the unattended password, the request-shown step and the person's answer.
//
//   auto status = native_host_start(engine);               // "HostStatus" value, or "signed_out", ...
//   incoming_mark_shown(engine, req, "3");                 // the request window shows it: 60 s run
//   incoming_answer_native(engine, req, true, {"view", "input"}, 1, std::nullopt);
//   native_host_stop(engine);                              // queued requests go with "cancelled"
//
// What the host needs of the app shell (the request window, the chime, the main window's focus) and of
// the account side (the signed-in account, the credential store, the app identifier) comes in through
// `App::incoming` and `App::services`; tests and the harness record them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/host.h>
#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/assistance_gate.h"
#include "quil/desktop/engine/host_state.h"
#include "quil/desktop/engine/relay.h"
#include "quil/records/desktop/front_end.h"
#include "quil/records/host/session_events.h"

namespace quil::desktop {

// The app shell's side of the incoming requests. Called with no host lock held except the
// "incoming publication" lock (so a shell's calls about one host arrive in the queue's order).
class IncomingHooks {
public:
  virtual ~IncomingHooks() = default;
  // The main window has the keyboard focus.
  virtual bool main_window_focused() = 0;
  // Opens or refreshes the request window with {"request","rotating","received_at","deadline_at","queued"}.
  virtual void incoming_window_schedule_show(json::Value payload) = 0;
  // The request window drops its payload when it belongs to `req`.
  virtual void incoming_window_release(std::string_view req) = 0;
  // The request window's payload is dropped and its revision advanced.
  virtual void incoming_window_reset() = 0;
  // The shell's current request payload carries this req at this revision (exact decimal text) and is on screen.
  virtual bool incoming_is_presented(std::string_view req, std::string_view revision) = 0;
  // The request as the main window gets it, with "window_revision"; none when the shell cannot build it.
  virtual std::optional<json::Value> incoming_payload_from_request(const json::Value& request) = 0;
  // Plays the request chime (asynchronously).
  virtual void play_chime() = 0;
};

// The account side and the app's configuration, as host mode needs them.
class HostServices {
public:
  virtual ~HostServices() = default;
  // A ready account client with a stored session.
  virtual bool signed_in() = 0;
  // The signed-in account's id when it is `account_id` (the owner binding's check).
  virtual bool signed_in_as(std::string_view account_id) = 0;
  // The app identifier of the webview shell's configuration (".agent": fixed addresses by default).
  virtual std::string app_id() = 0;
  // The OS credential store (service "Quilmar"): read (none when absent or unreadable), write, remove
  // (an absent entry is no failure; a store that kept the entry is one).
  virtual std::optional<SecretBytes> read_secret(std::string_view name) = 0;
  virtual tl::expected<void, std::string> put_secret(std::string_view name, const SecretBytes& value) = 0;
  virtual tl::expected<void, std::string> remove_secret(std::string_view name) = 0;
  // Whether the entry is stored but locked away (the password storage is locked): not the same as absent.
  virtual bool secret_locked(std::string_view) { return false; }
  // Starts the ticket-key fetch for this host (`ticket_fetch_running` is already set; the fetch ends in
  // `host_ticket_keys_fetched`, which clears it). A remote-help host fetches with its temporary identity.
  virtual void fetch_ticket_keys(HostState& host) = 0;
  // Fetches the account service's current host-ticket keys (GET /v1/network/keys) off the caller's
  // thread; `done` gets them or an error, on any thread, exactly once. Without an account service:
  // an error at once.
  virtual void fetch_network_keys(std::function<void(tl::expected<std::vector<host::TicketKey>, std::string>)> done) {
    done(tl::unexpected(std::string("no account service")));
  }
  // Sends a complaint about a refused viewer to the account service (POST /v1/abuse) off the caller's
  // thread; `done` gets the outcome, on any thread, exactly once.
  virtual void report_abuse(std::vector<uint8_t> host_ticket, std::optional<std::string> claimed,
                            std::function<void(tl::expected<void, std::string>)> done) = 0;
};

inline constexpr std::string_view kUnattendedPasswordEntry = "host-unattended-password";


// ---- Status

records::HostStatus native_host_snapshot(HostState& host);
// "engine-host" with the snapshot while the host is live.
void native_emit_host(HostState& host);

// What this computer's security history keeps of its host: "engine-security" carries {"kind",
// "subject" (the viewer's name or null), "address" (the viewer's numeric id, or null when it has none)},
// "from" (where its datagrams came from, "ip:port") when a round trip proved it, "from_unverified"
// when nothing did, and "key" (the fingerprint of the key the viewer presented) when known.
// The engine's report of a password login it turned away, or of a blocked viewer asking again
// (status kind 7 on a host), gives "password_refused", "password_stale" or "blocked_retry", named
// by the name the viewer gives itself; with `password_locked` (the stored permanent password could not
// be read, its storage being locked) a password login turned away for want of one is
// "password_locked" instead of "password_stale".
std::string host_security_event_json(const host::SecurityNote& note);
std::optional<std::string> host_refusal_security_event(std::string_view text, bool password_locked = false);

// The native engine's status callback (kinds 1, 2, 7, 11, 12, 13; others ignored) and agent-name callback.
void native_on_host_status(void* user, uint32_t kind, const char* text);
int native_on_agent_name(void* user, const char* text);

// ---- Session

// What the session callback asks of the native host; the real one wraps the host object.
class NativeSessionCalls {
public:
  virtual ~NativeSessionCalls() = default;
  virtual bool request_info(RequestInfo& out) = 0;
  virtual uint64_t current_id() = 0;
  virtual bool pair_material(Key32& secret, Key32& viewer_key) = 0;
  virtual void send_control(const char* name, const char* value) = 0;
  virtual void end_session() = 0;
  virtual void allow_input_and_clipboard() = 0;
};
// The native engine's session callback (up: 1 a session came up, 0 it ended).
void native_on_session(void* user, int up);
// Its body over the given native calls (null: no native host).
void native_session_changed(HostState& host, bool up, NativeSessionCalls* calls);
// Two request descriptions name the same request (viewer key, request data, dialled address, code;
// the password-login flag where both carry it).
bool request_info_matches(const RequestInfo& a, const RequestInfo& b);
// Checks the tickets of waiting requests and of the session again (fresh ticket keys); whether a
// session is described.
bool incoming_update_viewer_info(HostState& host);
// The same under the "incoming publication" lock.
bool incoming_refresh_locked(HostState& host);
// The end of a ticket-key fetch for `host`: the keys replace the old ones only while the host still
// runs, then the waiting requests are checked again ("engine-host" when that changed something); a
// failure keeps the old keys. Either way the next fetch may start.
void host_ticket_keys_fetched(HostState& host, tl::expected<std::vector<host::TicketKey>, std::string> keys);

// ---- The incoming queue's engine callbacks (engine thread, engine lock held)

int incoming_publish_request(void* user, const RequestEntry* request);
void incoming_on_gone(void* user, uint64_t number, uint32_t outcome);
int incoming_admission(void* user, const RequestInfo* request);
// Publishes the queue's head (request window or main window); the caller holds "incoming publication".
void incoming_publish_head(HostState& host);
// The host stops: every queued request goes with "cancelled", and nothing is published any more.
void incoming_clear_queue(HostState& host);
// The main window's page lost its process: the requests waiting there go over to the request
// window, each with its times and code, since the page loaded again starts with no list (and may come
// back only after the person's time to answer has run out). Whether any went over.
bool incoming_leave_main_window(Engine& engine);
// The main window's page listens for its requests now: those put in the main window while it was still
// starting (and so heard by nobody) are announced to it again, in the queue's order, each with the
// main window's revision. Whether there were any. The second takes the running host's state.
bool incoming_main_listens(Engine& engine);
bool incoming_announce_to_main(HostState& host);

// ---- Commands

// The front end reports the request on screen at `revision`: "host-unavailable", "request-gone".
tl::expected<void, std::string> incoming_mark_shown(Engine& engine, std::string_view req, std::string_view revision);

struct AnswerBlock {
  bool report = false;
  std::optional<std::string> claimed;
};
// What the account server's approval of a remote-help helper says: the claim it approved and when.
struct HelperAdmission {
  host::GateClaim claim;
  uint64_t approved_at = 0;  // Unix seconds
};
// The person's answer; remember 0 no, 1 yes, 2 not given. Errors: "host-unavailable", "request-stale",
// "request-not-head", "request-expired", "host-busy", "request-cancelled". A remote-help host's
// helper is accepted only with the account server's `admission` for it (else "request-cancelled").
tl::expected<void, std::string> incoming_answer_native(Engine& engine, std::string_view req, bool accept,
                                                       std::vector<std::string> perms, uint8_t remember,
                                                       std::optional<AnswerBlock> block,
                                                       const HelperAdmission* admission = nullptr);

// The host start under the host lock: remote help's temporary host or "assistance-starting" while one
// is prepared or runs; the running host's status; "signed_out"; then `elsewhere` (a host outside this
// process answers in its place when it gives a value), else a new in-process host's status.
using HostElsewhere = std::function<std::optional<tl::expected<json::Value, std::string>>()>;
tl::expected<json::Value, std::string> native_host_start(Engine& engine, const HostElsewhere& elsewhere = {});
// Starts a host in `slot` ("host lock" held by the caller). With a record the host serves that
// assistance: its native exit reads running from here until the native host is gone.
tl::expected<json::Value, std::string> native_start_host(Engine& engine, std::unique_ptr<RunningHost>& slot,
                                                         const std::filesystem::path& folder, host::Settings settings,
                                                         std::optional<SecretBytes> password,
                                                         std::shared_ptr<AssistanceRecord> record = nullptr);
// Stops the in-process host, if one runs; also run by sign-out.
void native_host_stop(Engine& engine);
void native_take_and_stop_host(Engine& engine);
void native_stop_running_host(Engine& engine, std::unique_ptr<RunningHost> running);

// Sets (a password) or clears (none) the unattended password: "host-unavailable", "invalid-password"
// (a NUL, or longer than the engine's 127 bytes), "password-apply-failed", or the store's error.
tl::expected<void, std::string> set_unattended_password(HostState& host, std::optional<SecretBytes> password);
// Once the password storage may have been unlocked: a running host whose stored password was locked
// away at its start reads it again and takes it (or learns that there is none). Blocks on the store.
void native_host_read_locked_password(Engine& engine);
// engine_set_unattended / engine_clear_unattended in process.
tl::expected<void, std::string> native_set_unattended(Engine& engine, std::optional<SecretBytes> password);

// Ends the hosted session: "the host is not started".
tl::expected<void, std::string> native_end_session(Engine& engine);
// Ends it only when `instance` is the running host's and `epoch` its session: "invalid-session-epoch".
tl::expected<void, std::string> native_end_session_if_current(Engine& engine, std::string_view instance,
                                                              std::string_view epoch);
// One control message to the current viewer (a text holding a NUL sends nothing).
void native_send_control(HostState& host, std::string_view name, std::string_view value);
// "view", "input", "clipboard", "files".
std::vector<std::string> native_all_perms();

}  // namespace quil::desktop
