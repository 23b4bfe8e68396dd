// The host-service link: the connection task, the line transport, the reply tables and the handling
// of what the worker says.
#include "quil/desktop/engine/service_link.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/base/json/read.h"
#include "quil/desktop/engine/blocked.h"
#include "quil/desktop/engine/host.h"
#include "quil/platform/places.h"
#include "quil/platform/scm.h"
#include "quil/records/host/access_records.h"

namespace quil::desktop {

namespace {

constexpr uint64_t kFirstRetryMs = 250;
constexpr uint64_t kLongestRetryMs = 2000;
constexpr size_t kReadBuffer = 8192;
constexpr uint32_t kUnreadableLogLimit = 10;
constexpr std::string_view kServiceName = "QuilmarHost";
constexpr uint32_t kAccessDenied = 5;

using Reply = std::variant<records::HostReply, AnswerResult>;
using Outcome = tl::expected<Reply, std::string>;

// Waits by the clock seam until `end` (µs, monotonic): a test clock moves these sleeps forward.
void sleep_by_clock_until(uint64_t end, const std::atomic<bool>& stop) {
  while (!stop.load() && mono_us() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The readers work through a pointer; the std::optional forms only forward. A bare json::Value
// handed to an optional parameter would be copied whole, which the status path did on every line.
const json::Value* member_of(const json::Value* object, std::string_view name) {
  return object ? object->find(name) : nullptr;
}

const json::Value* opt_ptr(const std::optional<json::Value>& v) { return v ? &*v : nullptr; }

bool cap(const json::Value&, std::string_view) = delete;
std::string text_of(const json::Value&, std::string_view) = delete;
bool snapshot_flag(const json::Value&, std::string_view) = delete;

bool cap(const std::optional<json::Value>& snapshot, std::string_view name) {
  const json::Value* v = member_of(member_of(opt_ptr(snapshot), "capabilities"), name);
  return v && v->is_bool() && v->as_bool();
}

std::string text_of(const json::Value* object, std::string_view name) {
  const json::Value* v = member_of(object, name);
  return v && v->is_string() ? v->as_string() : std::string();
}

std::string text_of(const std::optional<json::Value>& object, std::string_view name) {
  return text_of(opt_ptr(object), name);
}

bool snapshot_flag(const json::Value* snapshot, std::string_view name) {
  const json::Value* v = member_of(snapshot, name);
  return v && v->is_bool() && v->as_bool();
}

bool snapshot_flag(const std::optional<json::Value>& snapshot, std::string_view name) {
  return snapshot_flag(opt_ptr(snapshot), name);
}

// Unicode scalar values of UTF-8 text: every byte that does not continue a character.
size_t scalar_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<ServiceLink*>& every_link() {
  static auto* links = new std::vector<ServiceLink*>();  // never freed, like the links
  return *links;
}

}  // namespace

// ---- The pieces of the link

struct ServiceLink::PendingEntry {
  uint64_t generation = 0;
  std::optional<records::ReplyKind> kind;  // none: an answer
  std::optional<records::Expect> expect;
  std::string command_id;
  std::string req;  // the answer's
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> outcome;

  void deliver(Outcome o) {
    std::lock_guard l(m);
    if (!outcome) outcome = std::move(o);
    cv.notify_all();
  }
  // The reply, an error text, or none when the clock passed `end` (µs, monotonic).
  std::optional<Outcome> wait_until(uint64_t end) {
    std::unique_lock l(m);
    while (!outcome) {
      if (mono_us() >= end) return std::nullopt;
      cv.wait_for(l, std::chrono::milliseconds(2));
    }
    return outcome;
  }
};

// One connection: its stream and the unbounded queue of lines its writer sends.
struct ServiceLink::Conn {
  explicit Conn(local::LocalStream s) : stream(std::move(s)) {}
  local::LocalStream stream;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Built> lines;
  bool closed = false;

  bool push(Built line) {
    std::lock_guard l(m);
    if (closed) return false;
    lines.push_back(std::move(line));
    cv.notify_one();
    return true;
  }
  void close() {
    std::lock_guard l(m);
    closed = true;
    cv.notify_all();
  }
  std::optional<Built> pop() {
    std::unique_lock l(m);
    cv.wait(l, [&] { return closed || !lines.empty(); });
    if (lines.empty()) return std::nullopt;
    Built b = std::move(lines.front());
    lines.pop_front();
    return b;
  }
  bool write_all(std::string_view bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = stream.write_some(bytes.data() + done, bytes.size() - done);
      if (!n || *n == 0) return false;
      done += *n;
    }
    return true;
  }
  void write_loop() {
    while (auto line = pop()) {
      const bool ok = std::visit(
          [&](const auto& l) {
            if constexpr (std::is_same_v<std::decay_t<decltype(l)>, std::string>)
              return write_all(l);
            else
              return write_all(l.view());
          },
          *line);
      if (!ok) break;
    }
    stream.shutdown();  // the reader ends too
  }
};

struct ServiceLink::Exchange {
  std::optional<records::Expect> expect;  // none: an answer
  std::string req;                        // the answer's
  std::string command_id;
  // Under the status lock, with the state of the current connection (empty when it belongs to
  // another): an error ends the call, false ends it as a success with nothing sent.
  std::function<tl::expected<bool, std::string>(const LinkState&)> check;
  bool collapse_same_req = false;  // a report of the same req already waits: nothing is sent
  std::string worker_generation;   // a shown report's
  uint64_t received_us = 0;        // a shown report's
  bool skipped = false;            // out: ended before anything was sent, as a success
  std::string no_writer_error = std::string(kNotConnected);
  uint64_t deadline = 0;
  std::function<Built(const Tracking&)> build;
  uint64_t timeout_ms = kReplyWaitMs;
  std::string timeout_error;
  size_t limit = 0;
  std::string limit_error;
  uint64_t generation = 0;  // out: the connection that carried the line
};

// ---- Making the link

ServiceLink::ServiceLink(LinkOptions options, LinkPurpose purpose) : options_(std::move(options)) {
  if (options_.host_dir) {
    std::ifstream in(*options_.host_dir / "blocked.json", std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      blocked_ = host::blocked_from_text(ss.str());
    }
  }
  app_attached_ = purpose == LinkPurpose::hosting;
}

ServiceLink& ServiceLink::create(LinkOptions options, LinkPurpose purpose) {
  auto* link = new ServiceLink(std::move(options), purpose);
  every_link().push_back(link);
  return *link;
}

void ServiceLink::start() {
  if (started_.exchange(true)) return;
  task_ = std::thread([this] { connect_task(); });
}

#ifdef QUIL_SERVICE_LINK_TESTING
void ServiceLink::test_stop() {
  stopping_ = true;
  {
    std::lock_guard c(conn_lock_);
    if (writer_) writer_->stream.shutdown();
  }
  if (task_.joinable()) task_.join();
}
#endif

void ServiceLink::log(std::string_view text) const {
  if (options_.log)
    options_.log(text);
  else
    native_log_line("app", text);
}

void ServiceLink::note_outage(std::string_view text) {
  if (!outage_noted_.exchange(true)) log(text);
}

// ---- Flags

bool ServiceLink::presents() const {
  std::lock_guard l(link_lock_);
  return presents_locked();
}

void ServiceLink::hello_if_changed(bool before) {
  const bool now = presents_locked();
  if (now == before) return;
  (void)send_line(now ? link_cmd_hello_shown() : link_cmd_hello());
}

void ServiceLink::set_app_attached(bool attached) {
  std::lock_guard l(link_lock_);
  const bool before = presents_locked();
  app_attached_ = attached;
  hello_if_changed(before);
}

void ServiceLink::set_assistance_hold(bool held) {
  std::lock_guard l(link_lock_);
  const bool before = presents_locked();
  assistance_hold_ = held;
  hello_if_changed(before);
}

// ---- Sending

tl::expected<void, std::string> ServiceLink::send_line(std::string_view line) {
  std::lock_guard c(conn_lock_);
  if (!writer_ || !writer_->push(std::string(line))) return tl::unexpected(std::string(kNotConnected));
  return {};
}

tl::expected<void, std::string> ServiceLink::send_secret_line(SecretBytes line) {
  std::lock_guard c(conn_lock_);
  if (!writer_ || !writer_->push(std::move(line))) return tl::unexpected(std::string(kNotConnected));
  return {};
}

bool ServiceLink::is_current(uint64_t generation) const {
  std::lock_guard c(conn_lock_);
  return writer_ && writer_generation_ == generation;
}

std::optional<uint64_t> ServiceLink::current_generation() const {
  std::lock_guard c(conn_lock_);
  if (!writer_) return std::nullopt;
  return writer_generation_;
}

// ---- The connection task

bool ServiceLink::owner_accepted(const local::LocalStream& s) const {
  auto peer = s.peer();
  if (!peer) return false;
  if (peer->uid == 0) return true;
  return test_uid_ >= 0 && static_cast<int64_t>(peer->uid) == test_uid_;
}

void ServiceLink::connect_task() {
  uint64_t delay_ms = kFirstRetryMs;
  while (!stopping_) {
    // The wait before the next attempt counts from this one's start, read before the attempt is
    // counted or logged: whoever sees either knows the wait is already measured, so moving the
    // clock right after cannot push the next attempt further out.
    uint64_t from = mono_us();
    ++attempts_;
    auto s = local::LocalStream::connect(options_.pipe);
    if (!s) {
      note_outage("the host service does not answer yet: " + s.error().text());
    } else if (!owner_accepted(*s)) {
      // Nothing is written to a pipe that is not the service's.
      note_outage("the pipe under the host service's name is not the service's: not used");
      s->close();
    } else {
      outage_noted_ = false;
      log("connected to the host service");
      serve_connection(std::move(*s));
      from = mono_us();
      log("the host service's channel closed: connecting again");
      delay_ms = kFirstRetryMs;
    }
    sleep_by_clock_until(from + delay_ms * 1000, stopping_);
    delay_ms = std::min(delay_ms * 2, kLongestRetryMs);
  }
}

std::string ServiceLink::set_blocked_line() const {
  std::lock_guard b(blocked_lock_);
  return link_cmd_set_blocked(host::blocked_viewer_keys(blocked_));
}

void ServiceLink::serve_connection(local::LocalStream stream) {
  const uint64_t g = ++connection_counter_;
  auto conn = std::make_shared<Conn>(std::move(stream));
  {
    std::lock_guard l(link_lock_);
    const bool presenting = presents_locked();
    conn->push(presenting ? link_cmd_hello_shown() : link_cmd_hello());
    if (presenting && activation_requested) conn->push(link_cmd_activate());
    if (presenting) conn->push(set_blocked_line());
    std::shared_ptr<Conn> old;
    {
      std::lock_guard c(conn_lock_);
      old = std::exchange(writer_, conn);
      writer_generation_ = g;
    }
    if (old) old->close();
    fail_waits(std::nullopt);
    {
      std::lock_guard o(owner_lock_);
      grant_owner_reported_ = {};
      grant_owner_bound_ = {};
    }
    unreadable_logged_ = 0;
    std::lock_guard s(status_lock_);
    state_ = LinkState{};
    state_.generation = g;
  }

  std::thread writer([conn] { conn->write_loop(); });

  // The reader. Lines are assembled across reads up to the worker's own limit; a longer one, or a
  // line that is not UTF-8, ends the connection.
  // Lines may carry secrets (an owner binding's): every buffer that held them is wiped.
  SecretBytes pending;
  SecretBytes buf(kReadBuffer);
  size_t scanned = 0;
  bool ended = false;
  auto text = [&] { return reinterpret_cast<const char*>(pending.data()); };
  while (!ended) {
    auto n = conn->stream.read_some(buf.data(), buf.size());
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    for (;;) {
      const void* lf = std::memchr(text() + scanned, '\n', pending.size() - scanned);
      if (!lf) {
        scanned = pending.size();
        break;
      }
      const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - text());
      size_t end = at;
      if (end > start && text()[end - 1] == '\r') --end;
      const std::string_view line(text() + start, end - start);
      start = at + 1;
      scanned = start;
      if (line.size() > kLinkLineLimit) {
        log("a line from the host service is longer than 1 MiB: the connection ends");
        ended = true;
        break;
      }
      if (!json::is_valid_utf8(line)) {
        ended = true;
        break;
      }
      std::lock_guard l(link_lock_);
      if (is_current(g)) dispatch_locked(line, g);
    }
    if (ended) break;
    if (start > 0) {
      std::memmove(pending.data(), pending.data() + start, pending.size() - start);
      pending.resize(pending.size() - start);  // wipes what it leaves behind
    }
    scanned -= start;
    if (pending.size() > kLinkLineLimit) {
      log("a line from the host service is longer than 1 MiB: the connection ends");
      break;
    }
  }
  // A final piece without a line feed at the end of the stream counts as a line.
  if (!ended && !pending.empty() && pending.size() <= kLinkLineLimit) {
    std::string_view line(text(), pending.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (json::is_valid_utf8(line)) {
      std::lock_guard l(link_lock_);
      if (is_current(g)) dispatch_locked(line, g);
    }
  }

  conn->stream.shutdown();
  conn->close();
  writer.join();

  // Tear-down.
  std::lock_guard l(link_lock_);
  if (!is_current(g)) {
    fail_waits(g);
    return;
  }
  {
    std::lock_guard c(conn_lock_);
    writer_.reset();
  }
  fail_waits(g);
  std::optional<json::Value> announced;
  {
    std::lock_guard s(status_lock_);
    if (state_.snapshot && state_.snapshot->is_object()) {
      state_.snapshot->set("online", false);
      state_.snapshot->set("rtt_ms", json::Value());
    }
    announced = std::exchange(state_.announced, std::nullopt);
    state_.announced_ticket.reset();
  }
  if (announced) {
    const json::Value* req = announced->find("req");
    if (options_.app.incoming && req && req->is_string()) options_.app.incoming->incoming_window_release(req->as_string());
    json::Value gone = json::Object{};
    gone.set("type", "gone");
    gone.set("req", req ? *req : json::Value());
    gone.set("reason", "cancelled");
    options_.app.emit("engine-incoming", json::compact_text(gone));
  }
  emit_host();
}

void ServiceLink::fail_waits(std::optional<uint64_t> generation) {
  std::vector<std::shared_ptr<PendingEntry>> failed;
  {
    std::lock_guard p(pending_lock_);
    for (const auto& e : live_)
      if (!generation || e->generation == *generation) failed.push_back(e);
  }
  for (const auto& e : failed) e->deliver(tl::unexpected(std::string(kDisconnected)));
}

// ---- Dispatch

void ServiceLink::dispatch(std::string_view line, uint64_t generation) {
  std::lock_guard l(link_lock_);
  dispatch_locked(line, generation);
}

void ServiceLink::dispatch_locked(std::string_view line, uint64_t generation) {
  HostMessage m = service_parse_message(line);
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, msg::Status>) {
          on_status(std::move(v.object), generation);
        } else if constexpr (std::is_same_v<T, msg::Incoming>) {
          on_incoming(v.object, generation);
        } else if constexpr (std::is_same_v<T, msg::IncomingGone>) {
          request_outcome(v.req, v.reason);
        } else if constexpr (std::is_same_v<T, msg::Notice>) {
          json::Value n = json::Object{};
          n.set("what", v.what);
          options_.app.emit("engine-notice", json::compact_text(n));
        } else if constexpr (std::is_same_v<T, records::AccessPolicy>) {
          on_access_policy(v, generation);
        } else if constexpr (std::is_same_v<T, AnswerResult>) {
          on_answer_result(std::move(v), generation);
        } else if constexpr (std::is_same_v<T, records::HostReply>) {
          on_reply(std::move(v), generation);
        } else if constexpr (std::is_same_v<T, host::SecurityNote>) {
          on_security(v);
        } else if constexpr (std::is_same_v<T, host::SessionEnd>) {
          // The host's own session, as the in-process host names it among the views' ids.
          json::Value e = json::Object{};
          e.set("id", "@host");
          if (v.reason) e.set("reason", *v.reason);
          options_.app.emit("engine-session-ended", json::compact_text(e));
        }
        // Unknown words and lines that break their kind's rules are dropped; an unreadable line
        // is noted by its length only (a line may carry a secret), a few times per connection.
        if constexpr (std::is_same_v<T, msg::Invalid>) {
          if (unreadable_logged_ < kUnreadableLogLimit) {
            ++unreadable_logged_;
            log("ignoring an unreadable line from the host service (" + std::to_string(line.size()) + " bytes)");
          }
        }
      },
      m);
}

void ServiceLink::on_reply(records::HostReply reply, uint64_t generation) {
  std::shared_ptr<PendingEntry> entry;
  {
    std::lock_guard p(pending_lock_);
    auto taken = waiting_.take(reply, generation);
    if (!taken) return;
    entry = std::move(*taken);
  }
  // The worker reports which account owns its device grants with a binding on this connection;
  // adopting that owner later needs the report.
  if (auto* ob = std::get_if<records::OwnerBindingReply>(&reply); ob && ob->binding && !ob->error &&
                                                                 is_current(generation)) {
    std::lock_guard o(owner_lock_);
    grant_owner_reported_ = OwnerSlot{generation, ob->binding->account_id};
  }
  entry->deliver(Reply(std::move(reply)));
}

void ServiceLink::on_answer_result(AnswerResult r, uint64_t generation) {
  if (r.connection_generation != generation) return;
  std::shared_ptr<PendingEntry> entry;
  {
    std::lock_guard p(pending_lock_);
    auto it = answers_.find(r.command_id);
    if (it == answers_.end() || it->second->generation != generation || it->second->req != r.req) return;
    entry = it->second;
    answers_.erase(it);
  }
  entry->deliver(Reply(std::move(r)));
}

void ServiceLink::on_status(json::Value status, uint64_t generation) {
  (void)generation;
  std::optional<json::Array> pending;
  if (const json::Value* p = status.find("pending_requests"); p && p->is_array()) pending = p->as_array();
  const bool presenting = presents_locked();
  const bool push_password = presenting && !snapshot_flag(&status, "temporary") &&
                             !snapshot_flag(&status, "unattended") && !unattended_synced_;
  std::optional<ViewerIdentity> session;
  if (const json::Value* v = status.find("session"); v && v->is_object()) session = link_viewer_identity(*v);
  bool session_blocked = false;
  bool key_unknown = false;
  {
    std::lock_guard s(status_lock_);
    // A new or changed session has its viewer's ticket checked once.
    if (session != state_.session_identity) {
      TicketCheck check;
      if (session) check = verify_ticket(*session, text_of(&status, "address"));
      key_unknown = check.key_unknown;
      state_.session_identity = std::move(session);
      state_.session_account = std::move(check.ticket);
      session_blocked = state_.session_account && account_blocked(state_.session_account->name);
    }
    state_.snapshot = std::move(status);
  }
  if (session_blocked && presenting) {
    log("a blocked account came in with the password: the session ends");
    (void)send_line(link_cmd_end_session());
  }
  if (push_password && !unattended_synced_.exchange(true) && options_.app.services) {
    if (auto password = options_.app.services->read_secret(kUnattendedPasswordEntry); password && !password->empty())
      if (send_secret_line(link_cmd_set_unattended(*password, std::nullopt)))
        log("the permanent password went to the host service");
  }
  // Once per connection that takes device grants: the ticket keys, then the bound account's blocks.
  if (auto g = device_grants_generation_with(presenting); g && account_blocks_sent_generation_.exchange(*g) != *g) {
    push_ticket_keys_with(presenting);
    push_account_blocks(presenting);
  }
  if (key_unknown && presenting) account_check();
  emit_host();
  if (!pending) return;
  if (!pending->empty()) {
    on_incoming(pending->front(), generation);
    return;
  }
  std::optional<std::string> announced_req;
  {
    std::lock_guard s(status_lock_);
    if (state_.announced) {
      const json::Value* req = state_.announced->find("req");
      announced_req = req && req->is_string() ? req->as_string() : std::string();
    }
  }
  if (announced_req) request_outcome(*announced_req, "cancelled");
}

void ServiceLink::on_access_policy(const records::AccessPolicy& p, uint64_t generation) {
  if (!presents_locked()) return;
  std::lock_guard s(status_lock_);
  if (state_.generation != generation || !state_.snapshot) return;
  if (snapshot_flag(state_.snapshot, "temporary")) return;
  const json::Value* key = state_.snapshot->find("host_key");
  if (!key || !key->is_string() || key->as_string() != p.host_key) return;
  {
    std::lock_guard o(owner_lock_);
    if (!grant_owner_bound_.account || grant_owner_bound_.generation != generation ||
        *grant_owner_bound_.account != p.account_id)
      return;
  }
  options_.app.emit("engine-access-policy", records::access_policy_text(p));
}

void ServiceLink::on_security(const host::SecurityNote& reported) {
  host::SecurityNote note = reported;
  if (note.kind == "password_session") {
    // The worker names the viewer by its device; a checked account is named as its ticket says. A
    // blocked account's session is being ended (on its status), and is no session to keep.
    std::lock_guard s(status_lock_);
    if (const auto& account = state_.session_account) {
      if (account_blocked(account->name)) return;
      note.subject = account->name;
    }
  }
  options_.app.emit("engine-security", host_security_event_json(note));
}

// ---- Incoming requests

void ServiceLink::on_incoming(const json::Value& message, uint64_t generation) {
  (void)generation;
  const json::Value* req_v = message.find("req");
  const std::string req = req_v && req_v->is_string() ? req_v->as_string() : std::string();
  const json::Value* key_v = message.find("key");
  const std::string key = key_v && key_v->is_string() ? key_v->as_string() : std::string();
  TicketCheck check;
  if (auto viewer = link_viewer_identity(message)) {
    std::lock_guard s(status_lock_);
    check = verify_ticket(*viewer, text_of(state_.snapshot, "address"));
  }
  const bool presenting = presents_locked();
  if (presenting) {
    bool blocked;
    {
      std::lock_guard b(blocked_lock_);
      blocked = host::blocked_matches(blocked_, key,
                                      check.ticket ? std::optional<std::string_view>(check.ticket->name) : std::nullopt);
    }
    if (blocked) {
      log("a blocked viewer asked: declined");
      AnswerArgs refusal;
      refusal.req = req;
      (void)send_line(link_cmd_answer(refusal));
      return;
    }
  }
  bool same;
  bool rotating;
  json::Value request = link_incoming_from_json(message, check.ticket);
  {
    std::lock_guard s(status_lock_);
    const json::Value* before = state_.announced ? state_.announced->find("req") : nullptr;
    same = state_.announced && ((!before && !req_v) || (before && req_v && *before == *req_v));
    const json::Value* mode = state_.snapshot ? state_.snapshot->find("address_mode") : nullptr;
    rotating = mode && mode->is_string() && mode->as_string() == "rotating";
    state_.announced = message;
    state_.announced_ticket = check.ticket;
    if (!same || state_.window == Window::undecided) {
      const bool focused = options_.app.incoming && options_.app.incoming->main_window_focused();
      state_.window = focused ? Window::main : Window::request;
    }
  }
  bool window;
  {
    std::lock_guard s(status_lock_);
    window = state_.window == Window::request;
  }
  json::Value shown = request;
  if (!window && options_.app.incoming)
    if (auto payload = options_.app.incoming->incoming_payload_from_request(request)) shown = std::move(*payload);
  json::Value event = json::Object{};
  event.set("type", same ? "update" : "incoming");
  event.set("request", std::move(shown));
  event.set("window", window);
  options_.app.emit("engine-incoming", json::compact_text(event));
  if (!same && options_.app.incoming) options_.app.incoming->play_chime();
  if (window && options_.app.incoming)
    options_.app.incoming->incoming_window_schedule_show(link_window_payload(request, rotating, true));
  // A ticket signed with a key the link lacks: fresh keys may let it verify.
  if (check.key_unknown && presenting) account_check();
}

bool ServiceLink::leave_main_window() {
  if (!options_.app.incoming) return false;
  json::Value request;
  bool rotating = false;
  {
    std::lock_guard s(status_lock_);
    if (!state_.announced || state_.window != Window::main) return false;
    state_.window = Window::request;
    request = link_incoming_from_json(*state_.announced, state_.announced_ticket);
    const json::Value* mode = state_.snapshot ? state_.snapshot->find("address_mode") : nullptr;
    rotating = mode && mode->is_string() && mode->as_string() == "rotating";
  }
  options_.app.incoming->incoming_window_schedule_show(link_window_payload(request, rotating, false));
  return true;
}

bool ServiceLink::main_listens() {
  json::Value request;
  {
    std::lock_guard s(status_lock_);
    if (!state_.announced || state_.window != Window::main) return false;
    request = link_incoming_from_json(*state_.announced, state_.announced_ticket);
  }
  if (options_.app.incoming)
    if (auto payload = options_.app.incoming->incoming_payload_from_request(request)) request = std::move(*payload);
  json::Value event = json::Object{};
  event.set("type", "incoming");
  event.set("request", std::move(request));
  event.set("window", false);
  options_.app.emit("engine-incoming", json::compact_text(event));
  return true;
}

void ServiceLink::request_outcome(std::string_view req, std::string_view reason) {
  bool release = false;
  {
    std::lock_guard s(status_lock_);
    if (state_.announced) {
      const json::Value* r = state_.announced->find("req");
      if (r && r->is_string() && r->as_string() == req) {
        state_.announced.reset();
        state_.announced_ticket.reset();
        release = true;
      }
    }
  }
  if (release && options_.app.incoming) options_.app.incoming->incoming_window_release(req);
  json::Value gone = json::Object{};
  gone.set("type", "gone");
  gone.set("req", req);
  gone.set("reason", reason);
  options_.app.emit("engine-incoming", json::compact_text(gone));
}

std::optional<json::Value> ServiceLink::announced_request() const {
  std::lock_guard s(status_lock_);
  return state_.announced;
}

// ---- Status

std::optional<CheckedAccount> ServiceLink::checked_account_locked() const {
  if (!state_.session_identity || !state_.session_account) return std::nullopt;
  return CheckedAccount{state_.session_account->name, state_.session_account->agent};
}

json::Value ServiceLink::host_status() const {
  std::lock_guard s(status_lock_);
  return link_host_status_from_json(state_.snapshot ? &*state_.snapshot : nullptr, checked_account_locked());
}

std::optional<json::Value> ServiceLink::status_snapshot() const {
  std::lock_guard s(status_lock_);
  return state_.snapshot;
}

void ServiceLink::emit_host() const {
  std::string text;
  {
    std::lock_guard s(status_lock_);
    text = link_host_status_text(state_.snapshot ? &*state_.snapshot : nullptr, checked_account_locked());
  }
  options_.app.emit("engine-host", text);
}

// ---- Exchanges

tl::expected<std::shared_ptr<ServiceLink::PendingEntry>, std::string> ServiceLink::begin(Exchange& x) {
  // The time runs from before the line is queued: a reply can come as soon as it is.
  x.deadline = mono_us() + x.timeout_ms * 1000;
  auto entry = std::make_shared<PendingEntry>();
  entry->command_id = x.command_id;
  entry->req = x.req;
  entry->expect = x.expect;
  if (x.expect) entry->kind = static_cast<records::ReplyKind>(x.expect->index());
  std::lock_guard c(conn_lock_);
  if (!writer_) return tl::unexpected(x.no_writer_error);
  const uint64_t g = writer_generation_;
  if (x.check) {
    std::lock_guard s(status_lock_);
    LinkState current;
    current.generation = g;
    if (state_.generation == g) {
      current.snapshot = state_.snapshot;
      current.announced = state_.announced;
    }
    auto go_on = x.check(current);
    if (!go_on) return tl::unexpected(go_on.error());
    if (!*go_on) {
      x.skipped = true;
      return tl::unexpected(std::string());
    }
  }
  entry->generation = g;
  entry->expect = x.expect;  // as the check completed it
  {
    std::lock_guard p(pending_lock_);
    if (entry->kind) {
      if (x.collapse_same_req)
        for (const auto& e : live_)
          if (e->kind == entry->kind && e->generation == g && e->req == x.req) {
            x.skipped = true;
            return tl::unexpected(std::string());
          }
      if (x.limit && waiting_.waiting(*entry->kind) >= x.limit) return tl::unexpected(x.limit_error);
      if (auto old = waiting_.remove(*entry->kind, x.command_id)) live_.erase(*old);
      waiting_.add(x.command_id, g, *x.expect, entry);
    } else {
      if (auto it = answers_.find(x.command_id); it != answers_.end()) {
        live_.erase(it->second);
        answers_.erase(it);
      }
      answers_.emplace(x.command_id, entry);
    }
    live_.insert(entry);
  }
  if (!writer_->push(x.build(Tracking{x.command_id, g}))) {
    forget(*entry);
    return tl::unexpected(x.no_writer_error);
  }
  x.generation = g;
  return entry;
}

Outcome ServiceLink::finish(Exchange& x, const std::shared_ptr<PendingEntry>& entry) {
  auto outcome = entry->wait_until(x.deadline);
  forget(*entry);
  if (!outcome) return tl::unexpected(x.timeout_error);
  return std::move(*outcome);
}

Outcome ServiceLink::exchange(Exchange& x) {
  auto entry = begin(x);
  if (!entry) return tl::unexpected(entry.error());
  return finish(x, *entry);
}

void ServiceLink::forget(PendingEntry& e) {
  std::lock_guard p(pending_lock_);
  if (e.kind) {
    // Only this call's own entry goes: a newer one under the same id stays.
    if (auto s = waiting_.remove(*e.kind, e.command_id)) {
      if (s->get() != &e) waiting_.add(e.command_id, (*s)->generation, *(*s)->expect, *s);
    }
  } else if (auto it = answers_.find(e.command_id); it != answers_.end() && it->second.get() == &e) {
    answers_.erase(it);
  }
  for (auto it = live_.begin(); it != live_.end(); ++it)
    if (it->get() == &e) {
      live_.erase(it);
      break;
    }
}

tl::expected<json::Value, std::string> ServiceLink::device_grants_call(std::string_view account,
                                                                      const std::optional<GrantSet>& set) {
  if (!host::account_id_valid(account)) return tl::unexpected(std::string("invalid-device-grant"));
  const std::string operation = set ? "set" : "get";
  Exchange x;
  x.command_id = link_command_id();
  x.expect = records::DeviceGrantsWait{std::string(account), operation};
  x.check = [](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!cap(s.snapshot, "device_grants_v1")) return tl::unexpected(std::string("device-grants-unsupported"));
    return true;
  };
  x.build = [&](const Tracking& t) -> Built {
    if (set) return link_cmd_set_device_grant(t, account, set->id, set->revision, set->enabled, set->perms);
    return link_cmd_device_grants_get(t, account);
  };
  x.timeout_error = "device-grants-timeout";
  x.limit = kDeviceGrantsWaitLimit;
  x.limit_error = "device-grants-unavailable";
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  auto snapshot = link_device_grants_reply(std::get<records::DeviceGrantsReply>(std::get<records::HostReply>(*r)));
  if (!snapshot) return snapshot;
  if (!is_current(x.generation)) return tl::unexpected(std::string(kDisconnected));
  return snapshot;
}

tl::expected<void, std::string> ServiceLink::password_call(const std::optional<SecretBytes>& password) {
  std::lock_guard gate(password_gate_);
  if (!presents()) return tl::unexpected(std::string("password-invalid"));
  if (password && (scalar_count(password->view()) < 12 ||
                   std::memchr(password->data(), 0, password->size()) != nullptr))
    return tl::unexpected(std::string("password-invalid"));
  Exchange x;
  x.command_id = link_command_id();
  x.expect = records::PasswordWait{};
  x.check = [](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!s.snapshot || snapshot_flag(s.snapshot, "temporary") || !cap(s.snapshot, "password_result_v1"))
      return tl::unexpected(std::string("host-password-unavailable"));
    return true;
  };
  x.build = [&](const Tracking& t) -> Built {
    // From now on the stored password is not pushed on its own.
    unattended_synced_ = true;
    if (password) return link_cmd_set_unattended(*password, t);
    return link_cmd_clear_unattended(t);
  };
  x.timeout_error = "host-password-timeout";
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  const auto& reply = std::get<records::PasswordReply>(std::get<records::HostReply>(*r));
  if (auto ok = link_reply_error_code(reply, password.has_value()); !ok) return ok;
  if (!is_current(x.generation) || !presents()) return tl::unexpected(std::string(kDisconnected));
  if (options_.app.services) {
    if (password) {
      if (auto put = options_.app.services->put_secret(kUnattendedPasswordEntry, *password); !put) return put;
    } else if (auto removed = options_.app.services->remove_secret(kUnattendedPasswordEntry); !removed) {
      return removed;
    }
  }
  {
    std::lock_guard s(status_lock_);
    if (state_.generation == x.generation && state_.snapshot && state_.snapshot->is_object())
      state_.snapshot->set("unattended", password.has_value());
  }
  emit_host();
  return {};
}

tl::expected<std::optional<records::OwnerBinding>, std::string> ServiceLink::owner_binding_call(
    std::string_view account_id, const std::map<std::string, uint64_t>& access_floors) {
  std::optional<std::string> expected_key;
  bool facts_asked = false;
  Exchange x;
  x.command_id = link_command_id();
  x.expect = records::OwnerBindingWait{std::string(account_id)};
  x.check = [&](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!s.snapshot || !cap(s.snapshot, "owner_binding_v1"))
      return tl::unexpected(std::string("owner-binding-unavailable"));
    if (const json::Value* k = s.snapshot->find("host_key"); k && k->is_string()) expected_key = k->as_string();
    facts_asked = cap(s.snapshot, "access_facts_v1");
    return true;
  };
  x.build = [&](const Tracking& t) -> Built {
    return link_cmd_owner_binding(t, account_id, facts_asked ? access_floors : std::map<std::string, uint64_t>{});
  };
  x.timeout_error = "owner-binding-timeout";
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  auto binding =
      link_owner_binding_reply(std::get<records::OwnerBindingReply>(std::get<records::HostReply>(*r)), expected_key);
  if (binding && !is_current(x.generation)) return tl::unexpected(std::string(kDisconnected));
  if (binding && *binding && !facts_asked) (*binding)->access_facts = records::AccessFactsSlot{};
  return binding;
}

tl::expected<void, std::string> ServiceLink::adopt_grant_owner(std::string_view account) {
  OwnerSlot reported;
  {
    std::lock_guard o(owner_lock_);
    reported = grant_owner_reported_;
  }
  if (!reported.account) return tl::unexpected(std::string("device-grants-unavailable"));
  if (*reported.account != account || !is_current(reported.generation))
    return tl::unexpected(std::string("device-grant-owner-changed"));
  {
    std::lock_guard o(owner_lock_);
    grant_owner_bound_ = reported;
  }
  push_account_blocks(presents());
  return {};
}

std::optional<std::string> ServiceLink::bound_account() const {
  OwnerSlot bound;
  {
    std::lock_guard o(owner_lock_);
    bound = grant_owner_bound_;
  }
  if (!bound.account || !is_current(bound.generation)) return std::nullopt;
  return bound.account;
}

tl::expected<AnswerResult, std::string> ServiceLink::answer_call(const AnswerArgs& args) {
  Exchange x;
  x.command_id = link_uuid_v4();
  x.req = args.req;
  x.check = [](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!cap(s.snapshot, "answer_result_v1")) return tl::unexpected(std::string("host-answer-unsupported"));
    return true;
  };
  x.build = [&](const Tracking& t) -> Built { return link_cmd_answer_tracked(args, t); };
  x.timeout_error = "host-answer-timeout";
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  return std::get<AnswerResult>(*r);
}

tl::expected<records::AssistanceReply, std::string> ServiceLink::assistance_call(
    json::Value operation, std::string_view expected_operation, const std::optional<records::Nonce>& nonce,
    std::optional<std::string> command_id) {
  Exchange x;
  x.command_id = command_id ? std::move(*command_id) : link_command_id();
  x.expect = records::AssistanceWait{std::string(expected_operation), nonce};
  x.check = [](const LinkState& s) -> tl::expected<bool, std::string> {
    // A status of an earlier connection does not count: the check sees only the current one's.
    if (!cap(s.snapshot, "assistance_v1")) return tl::unexpected(std::string("assistance-service-unsupported"));
    return true;
  };
  x.build = [&](const Tracking& t) -> Built {
    operation.set("command_id", t.command_id);
    operation.set("connection_generation", t.connection_generation);
    return link_line_from_json(operation);
  };
  x.timeout_error = "assistance-timeout";
  x.limit = kAssistanceWaitLimit;
  x.limit_error = "assistance-busy";
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  // A reply that came just before the connection changed is not trusted.
  if (!is_current(x.generation)) return tl::unexpected(std::string(kDisconnected));
  return std::get<records::AssistanceReply>(std::get<records::HostReply>(*r));
}

tl::expected<void, std::string> ServiceLink::send_line_on(uint64_t generation, std::string_view line) {
  std::lock_guard c(conn_lock_);
  if (!writer_) return tl::unexpected(std::string(kNotConnected));
  if (writer_generation_ != generation) return tl::unexpected(std::string("assistance-stale"));
  if (!writer_->push(std::string(line))) return tl::unexpected(std::string(kNotConnected));
  return {};
}

ServiceLink::StatusView ServiceLink::status_view() const {
  std::lock_guard s(status_lock_);
  return StatusView{state_.generation, state_.snapshot, state_.announced};
}

bool ServiceLink::offers(std::string_view capability) const {
  std::lock_guard c(conn_lock_);
  if (!writer_) return false;
  std::lock_guard s(status_lock_);
  return state_.generation == writer_generation_ && cap(state_.snapshot, capability);
}

void ServiceLink::as_shown_report(Exchange& x) {
  x.command_id = link_command_id();
  x.expect = records::RequestShownWait{x.worker_generation, x.req, x.received_us};
  x.build = [&x](const Tracking& t) -> Built {
    return link_cmd_request_shown(t, x.req, x.worker_generation, x.received_us);
  };
  x.timeout_ms = kShownWaitMs;
  x.timeout_error = "host-shown-timeout";
  x.limit = kShownWaitLimit;
  x.limit_error = "host-shown-busy";
}

tl::expected<records::RequestShownReply, std::string> ServiceLink::request_shown_call(std::string_view req,
                                                                                     std::string_view worker_generation,
                                                                                     uint64_t received_us) {
  Exchange x;
  x.req = std::string(req);
  x.worker_generation = std::string(worker_generation);
  x.received_us = received_us;
  as_shown_report(x);
  x.check = [](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!cap(s.snapshot, "request_shown_v1")) return tl::unexpected(std::string("host-shown-unsupported"));
    return true;
  };
  auto r = exchange(x);
  if (!r) return tl::unexpected(r.error());
  return std::get<records::RequestShownReply>(std::get<records::HostReply>(*r));
}

tl::expected<void, std::string> ServiceLink::report_shown(std::string_view req, std::string_view revision) {
  IncomingHooks* hooks = options_.app.incoming.get();
  auto presented = [&] { return hooks && hooks->incoming_is_presented(req, revision); };
  if (!presented()) return tl::unexpected(std::string("request-gone"));
  Exchange x;
  x.req = std::string(req);
  as_shown_report(x);  // the worker generation and receipt time come from the announced request
  x.no_writer_error = "host-unavailable";
  x.collapse_same_req = true;
  x.check = [&](const LinkState& s) -> tl::expected<bool, std::string> {
    if (!cap(s.snapshot, "request_shown_v1")) return tl::unexpected(std::string("host-shown-unsupported"));
    const json::Value* r = s.announced ? s.announced->find("req") : nullptr;
    if (!r || !r->is_string() || r->as_string() != req) return tl::unexpected(std::string("request-gone"));
    const json::Value* awaiting = s.announced->find("awaiting_show");
    if (!awaiting || !awaiting->is_bool() || !awaiting->as_bool()) return false;  // the worker does not wait
    const json::Value* received = s.announced->find("native_received_us");
    const json::Value* wg = s.announced->find("worker_generation");
    if (!received || !received->is_u64() || received->as_u64() == 0 || !wg || !wg->is_string())
      return tl::unexpected(std::string("host-shown-unsupported"));
    x.worker_generation = wg->as_string();
    x.received_us = received->as_u64();
    x.expect = records::RequestShownWait{x.worker_generation, x.req, x.received_us};
    return true;
  };
  tl::expected<std::shared_ptr<PendingEntry>, std::string> entry;
  {
    // Held from the second look at the screen to the queued line: the dispatcher cannot change
    // the announced request in between.
    std::lock_guard l(link_lock_);
    if (!presented()) return tl::unexpected(std::string("request-gone"));
    entry = begin(x);
  }
  if (x.skipped) return {};
  if (!entry) return tl::unexpected(entry.error());
  auto r = finish(x, *entry);
  if (!r) return tl::unexpected(r.error());
  if (!is_current(x.generation)) return tl::unexpected(std::string("host-unavailable"));
  const auto& reply = std::get<records::RequestShownReply>(std::get<records::HostReply>(*r));
  if (reply.error) return tl::unexpected(*reply.error);
  if (!reply.deadline_at) return tl::unexpected(std::string("host-shown-unsupported"));
  return {};
}

std::optional<LinkBlock> service_block_entry_from_request(const json::Value& message,
                                                          const std::optional<std::string>& account,
                                                          const AnswerBlock& block) {
  const json::Value* key = message.find("key");
  if (!key || !key->is_string() || key->as_string().empty()) return std::nullopt;
  auto identity = link_viewer_identity(message);
  if (!identity) return std::nullopt;
  const json::Value* device = message.find("viewer_device");
  LinkBlock out{host::blocked_entry_new(key->as_string(), identity->viewer_pk, account,
                                        device && device->is_string() ? device->as_string() : std::string(),
                                        native_now_rfc3339()),
                std::nullopt};
  if (block.report) out.complaint = BlockComplaint{std::move(identity->ticket), block.claimed};
  return out;
}

tl::expected<void, std::string> ServiceLink::answer_request(std::string_view req, bool accept,
                                                            std::vector<std::string> perms,
                                                            std::optional<bool> remember,
                                                            const std::optional<AnswerBlock>& block) {
  std::optional<LinkBlock> entry;
  {
    std::lock_guard s(status_lock_);
    if (!cap(state_.snapshot, "answer_result_v1")) return tl::unexpected(std::string("host-answer-unsupported"));
    const json::Value* r = state_.announced ? state_.announced->find("req") : nullptr;
    if (!r || !r->is_string() || r->as_string() != req) return tl::unexpected(std::string("request-gone"));
    if (!accept && block) {
      std::optional<std::string> account;
      if (state_.announced_ticket) account = state_.announced_ticket->name;
      entry = service_block_entry_from_request(*state_.announced, account, *block);
    }
  }
  auto r = answer_call(AnswerArgs{std::string(req), accept, std::move(perms), remember, std::nullopt});
  if (!r) return tl::unexpected(r.error());
  const AnswerResult& result = *r;
  const auto word = link_answer_error(result, accept);
  const int64_t code = result.code;
  const bool settled = code == 1 || code == 2 || (code >= 4 && code <= 7) || (code == 0 && result.session_epoch != 0);
  {
    std::lock_guard l(link_lock_);
    if (is_current(result.connection_generation) && settled) request_outcome(req, word ? "cancelled" : "answered");
  }
  if (word) return tl::unexpected(*word);
  if (entry) block_add(std::move(entry->block), std::move(entry->complaint));
  return {};
}

tl::expected<json::Value, std::string> ServiceLink::host_start() {
  set_app_attached(true);
  if (!activation_requested.exchange(true) && presents()) (void)send_line(link_cmd_activate());
  return host_status();
}

void ServiceLink::host_stop() { activation_requested = false; }

tl::expected<void, std::string> ServiceLink::end_session() { return send_line(link_cmd_end_session()); }

tl::expected<void, std::string> ServiceLink::end_session_if_current(std::string_view instance, std::string_view epoch) {
  const std::optional<uint64_t> n = host::plus_decimal_u64(epoch);
  if (!n || *n == 0) return tl::unexpected(std::string("invalid-session-epoch"));
  return send_line(link_cmd_end_if_current(instance, *n));
}

// ---- Blocked viewers

std::vector<host::Block> ServiceLink::blocked_copy() const {
  std::lock_guard b(blocked_lock_);
  return blocked_;
}

void ServiceLink::save_blocked() {
  if (!options_.host_dir) return;
  std::string text;
  {
    std::lock_guard b(blocked_lock_);
    text = host::blocked_list_to_json(blocked_);
  }
  if (auto w = facts_write_atomic(*options_.host_dir / "blocked.json", text); !w)
    log("blocked list not saved: " + w.error());
}

std::optional<uint64_t> ServiceLink::device_grants_generation() const { return device_grants_generation_with(presents()); }

std::optional<uint64_t> ServiceLink::device_grants_generation_with(bool presenting) const {
  if (!presenting) return std::nullopt;
  std::lock_guard c(conn_lock_);
  if (!writer_) return std::nullopt;
  std::lock_guard s(status_lock_);
  if (state_.generation != writer_generation_ || !cap(state_.snapshot, "device_grants_v1")) return std::nullopt;
  return writer_generation_;
}

void ServiceLink::push_blocks() {
  (void)send_line(set_blocked_line());
  if (auto bound = bound_account()) {
    std::vector<host::Block> copy = blocked_copy();
    std::lock_guard a(account_blocks_lock_);
    if (account_blocks_ && account_blocks_->first == *bound) account_blocks_->second = std::move(copy);
  }
  push_account_blocks(presents());
}

void ServiceLink::push_account_blocks(bool presenting) {
  if (!device_grants_generation_with(presenting)) return;
  auto bound = bound_account();
  if (!bound) return;
  std::optional<std::pair<std::string, std::vector<host::Block>>> cached;
  {
    std::lock_guard a(account_blocks_lock_);
    cached = account_blocks_;
  }
  if (!cached || cached->first != *bound) return;
  (void)send_line(link_cmd_set_account_blocks(cached->first, cached->second));
}

namespace {
bool same_blocks(const std::vector<host::Block>& a, const std::vector<host::Block>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const host::Block& x, const host::Block& y) {
    return x.id == y.id && x.key == y.key && x.viewer_pk == y.viewer_pk && x.account == y.account &&
           x.device == y.device && x.since == y.since && x.reported == y.reported;
  });
}
}  // namespace

tl::expected<void, std::string> ServiceLink::set_blocks(std::string_view account, std::vector<host::Block> entries) {
  if (!host::account_id_valid(account)) return tl::unexpected(std::string("invalid-device-grant"));
  std::vector<host::Block> kept = host::blocked_normalize(std::move(entries));
  {
    std::lock_guard a(account_blocks_lock_);
    account_blocks_ = std::make_pair(std::string(account), kept);
  }
  std::vector<host::Block> list = host::blocked_normalize(kept);
  std::vector<std::string> newly;
  bool changed = false;
  {
    std::lock_guard b(blocked_lock_);
    if (!same_blocks(blocked_, list)) {
      changed = true;
      for (const auto& e : list)
        if (std::none_of(blocked_.begin(), blocked_.end(), [&](const host::Block& o) { return o.key == e.key; }))
          newly.push_back(e.key);
      blocked_ = std::move(list);
    }
  }
  if (changed) {
    save_blocked();
    push_blocks();
    for (const auto& key : newly) (void)send_line(link_cmd_revoke_returning("p-" + key));
    options_.app.emit("engine-blocked", "null");
    return {};  // push_blocks ended with the account blocks
  }
  push_account_blocks(presents());
  return {};
}

void ServiceLink::block_add(host::Block block, std::optional<BlockComplaint> complaint) {
  const std::string key = block.key;
  {
    std::lock_guard b(blocked_lock_);
    host::blocked_upsert(blocked_, std::move(block));
  }
  save_blocked();
  push_blocks();
  (void)send_line(link_cmd_revoke_returning("p-" + key));
  if (complaint) complaint_task(key, std::move(*complaint));
  options_.app.emit("engine-blocked", "null");
}

void ServiceLink::complaint_task(std::string key, BlockComplaint complaint) {
  if (!options_.app.services) return;
  // The link is never freed, so the answer may come whenever the account service gives it.
  options_.app.services->report_abuse(
      std::move(complaint.request_data), std::move(complaint.claimed),
      [this, key = std::move(key)](tl::expected<void, std::string> sent) {
        if (!sent) {
          log("the complaint did not reach the service: " + sent.error());
          return;
        }
        {
          // Only an entry still listed is marked: an unblocked viewer stays unblocked.
          std::lock_guard b(blocked_lock_);
          auto it = std::find_if(blocked_.begin(), blocked_.end(), [&](const host::Block& e) { return e.key == key; });
          if (it == blocked_.end()) return;
          it->reported = true;
        }
        save_blocked();
        options_.app.emit("engine-blocked", "null");
      });
}

void ServiceLink::unblock(std::string_view id) {
  {
    std::lock_guard b(blocked_lock_);
    auto it = std::find_if(blocked_.begin(), blocked_.end(), [&](const host::Block& e) { return e.id == id; });
    if (it == blocked_.end()) return;
    blocked_.erase(it);
  }
  save_blocked();
  push_blocks();
}

// ---- Host tickets

ServiceLink::TicketCheck ServiceLink::verify_ticket(const ViewerIdentity& viewer, std::string_view address) const {
  uint64_t dialed = viewer.dialed;
  if (dialed == 0) {
    const std::optional<uint64_t> own = host::plus_decimal_u64(address);
    if (!own) return {};
    dialed = *own;
  }
  if (viewer.ticket.empty()) return {};
  const uint64_t now_s = wall_us() / 1'000'000;
  std::lock_guard k(ticket_keys_lock_);
  auto t = host::ticket_verify_host(viewer.ticket, ticket_keys_, dialed, viewer.viewer_pk, now_s);
  if (t) return TicketCheck{std::move(*t), false};
  return TicketCheck{std::nullopt, t.error() == host::TicketRefusal::unknown_key};
}

bool ServiceLink::account_blocked(const std::string& account) const {
  std::lock_guard b(blocked_lock_);
  return host::blocked_matches(blocked_, std::string_view(), account);
}

void ServiceLink::account_check() {
  if (!options_.app.services) return;
  // Off the caller's thread: the dispatcher holds the link lock, which taking the keys in needs.
  std::thread([this] {
    options_.app.services->fetch_network_keys([this](tl::expected<std::vector<host::TicketKey>, std::string> keys) {
      if (keys) take_ticket_keys(std::move(*keys));
    });
  }).detach();
}

void ServiceLink::take_ticket_keys(std::vector<host::TicketKey> keys) {
  {
    std::lock_guard k(ticket_keys_lock_);
    ticket_keys_ = std::move(keys);
  }
  ticket_keys_fetched_.exchange(true);
  push_ticket_keys();
  on_account_request();
}

void ServiceLink::push_ticket_keys() { push_ticket_keys_with(presents()); }

void ServiceLink::push_ticket_keys_with(bool presenting) {
  if (!device_grants_generation_with(presenting) || !ticket_keys_fetched_) return;
  std::string line;
  {
    std::lock_guard k(ticket_keys_lock_);
    line = link_cmd_set_ticket_keys(ticket_keys_);
  }
  (void)send_line(line);
}

void ServiceLink::on_account_request() {
  // Never beside the dispatcher or another look.
  std::lock_guard l(link_lock_);
  std::optional<std::string> refuse;
  std::optional<json::Value> request;
  bool end_session = false;
  bool session_checked = false;
  bool window = false;
  bool rotating = false;
  {
    std::lock_guard s(status_lock_);
    const std::string address = text_of(state_.snapshot, "address");
    if (state_.announced && !state_.announced_ticket)
      if (auto viewer = link_viewer_identity(*state_.announced))
        if (TicketCheck check = verify_ticket(*viewer, address); check.ticket) {
          bool blocked;
          {
            std::lock_guard b(blocked_lock_);
            blocked = host::blocked_matches(blocked_, text_of(state_.announced, "key"), check.ticket->name);
          }
          if (blocked) {
            if (const json::Value* r = state_.announced->find("req"); r && r->is_string()) refuse = r->as_string();
          } else {
            request = link_incoming_from_json(*state_.announced, check.ticket);
          }
          state_.announced_ticket = std::move(check.ticket);
        }
    if (state_.session_identity && !state_.session_account)
      if (TicketCheck check = verify_ticket(*state_.session_identity, address); check.ticket) {
        end_session = account_blocked(check.ticket->name);
        state_.session_account = std::move(check.ticket);
        session_checked = true;
      }
    if (request) {
      // Where the request was put; an undecided place is looked up but not kept.
      window = state_.window == Window::request ||
               (state_.window == Window::undecided &&
                !(options_.app.incoming && options_.app.incoming->main_window_focused()));
      const json::Value* mode = state_.snapshot ? state_.snapshot->find("address_mode") : nullptr;
      rotating = mode && mode->is_string() && mode->as_string() == "rotating";
    }
  }
  if (refuse) {
    // The worker's "incoming_gone" ends the announced request.
    log("a blocked account asked: declined");
    AnswerArgs refusal;
    refusal.req = *refuse;
    (void)send_line(link_cmd_answer(refusal));
  }
  if (end_session) {
    log("a blocked account came in with the password: the session ends");
    (void)send_line(link_cmd_end_session());
  }
  if (request) {
    json::Value shown = *request;
    if (window && options_.app.incoming)
      options_.app.incoming->incoming_window_schedule_show(link_window_payload(*request, rotating, false));
    else if (options_.app.incoming)
      if (auto payload = options_.app.incoming->incoming_payload_from_request(*request)) shown = std::move(*payload);
    json::Value event = json::Object{};
    event.set("type", "update");
    event.set("request", std::move(shown));
    options_.app.emit("engine-incoming", json::compact_text(event));
  }
  if (session_checked) emit_host();
}

// ---- The process's link

bool service_host_installed() {
  if (scm::open_manager() != 0) return false;
  auto q = scm::query_service(std::string(kServiceName));
  return q.has_value() || q.error() == kAccessDenied;
}

namespace {
std::mutex g_link_lock;
ServiceLink* g_link = nullptr;
bool g_link_decided = false;
}  // namespace

ServiceLink* service_link_init(const App& app, LinkPurpose purpose) {
  std::lock_guard l(g_link_lock);
  if (g_link_decided) return g_link;
  g_link_decided = true;
  if (!service_host_installed()) return nullptr;
  native_log_line("app", "the host runs in the Quilmar Host service: the app drives it");
  LinkOptions o;
  o.app = app;
  o.pipe = places::host_pipe();
  if (auto dir = native_data_dir(app, "host")) o.host_dir = *dir;
  g_link = &ServiceLink::create(std::move(o), purpose);
  g_link->start();
  return g_link;
}

ServiceLink* service_link_get() {
  std::lock_guard l(g_link_lock);
  return g_link;
}

#ifdef QUIL_SERVICE_LINK_TESTING
void service_link_test_install(ServiceLink* link) {
  std::lock_guard l(g_link_lock);
  g_link = link;
  g_link_decided = true;
}
#endif

ServiceLink* service_link_attach(const App& app) {
  ServiceLink* link = service_link_init(app, LinkPurpose::hosting);
  if (link) {
    link->set_app_attached(true);
    link->account_check();  // the worker gets the current ticket keys
  }
  return link;
}

}  // namespace quil::desktop
