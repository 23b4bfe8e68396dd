#include "quil/agent/engine.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include "quil/agent/field.h"
#include "quil/agent/result.h"
#include "quil/agent/shared.h"
#include "quil/base/clock.h"

namespace quil::agent {

bool ViewEventQueue::push(ViewEvent e) {
  {
    std::lock_guard lock(m_);
    if (closed_) return false;
    if (events_.size() < room_) {
      events_.push_back(std::move(e));
      cv_.notify_one();
      return true;
    }
  }
  std::lock_guard lock(overflow_m_);
  overflow_.insert(std::move(e.session));
  return false;
}

std::optional<ViewEvent> ViewEventQueue::pop_wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return closed_ || !events_.empty(); });
  if (closed_) return std::nullopt;
  ViewEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

void ViewEventQueue::close() {
  {
    std::lock_guard lock(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::set<std::string> ViewEventQueue::take_overflow() {
  std::lock_guard lock(overflow_m_);
  return std::exchange(overflow_, {});
}

size_t ViewEventQueue::size() const {
  std::lock_guard lock(m_);
  return events_.size();
}

void mcp_queue_view_event(ViewEventQueue& queue, SessionRegistry& registry, std::string session, std::string word,
                          std::string text) {
  const uint64_t stamp = registry.next_stamp();
  queue.push(ViewEvent{std::move(session), std::move(word), std::move(text), stamp});
}

std::optional<std::pair<uint32_t, uint32_t>> parse_screen_size(std::string_view text) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_decimal_u64(text.substr(0, x));
  auto h = parse_decimal_u64(text.substr(x + 1));
  if (!w || !h || *w > UINT32_MAX || *h > UINT32_MAX) return std::nullopt;
  return std::pair{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

void mcp_on_view_event(SessionRegistry& registry, const ViewReplies& replies, const ViewEvent& e) {
  if (e.word == "transfer") {
    auto value = json::parse(e.text);
    if (!value) {
      // The host's words are not repeated into the log: only where it came from and why it went.
      mcp_log(replies.log, "mcp: a \"transfer\" view event of session " + e.session +
                            " was dropped: not JSON (" + value.error().message() + ")");
      return;
    }
    if (replies.transfer) replies.transfer(e.session, std::move(*value));
    return;
  }
  auto s = registry.find(e.session);
  // Queued before this session existed: it belongs to an earlier view with the same id.
  if (!s || s->created_stamp >= e.stamp) return;
  if (e.word == "session-ended") {
    registry.end_tab_session(*s, true, e.stamp);
    return;
  }
  if (s->closed) return;
  if (e.word == "size") {
    if (auto size = parse_screen_size(e.text)) {
      std::lock_guard lock(s->info_m);
      s->screen_size = size;
    }
  } else if (e.word == "tree") {
    s->reports.on_tree(e.text);
    if (replies.tree) replies.tree(e.session, e.text);
  } else if (e.word == "front") {
    const size_t tab = e.text.find('\t');
    std::pair<std::string, std::string> front{e.text.substr(0, tab),
                                              tab == std::string::npos ? std::string() : e.text.substr(tab + 1)};
    std::lock_guard lock(s->info_m);
    s->front_window = std::move(front);
  } else if (e.word == "field" || e.word == "field-done") {
    s->reports.on_field(e.text, e.word == "field-done");
    if (replies.field) replies.field(e.session, e.text, e.word == "field-done");
  } else if (e.word == "clipboard") {
    s->clipboard_off = e.text == "off";
  } else if (e.word == "layout-now" || e.word == "layout-done") {
    s->reports.on_layout(e.text, e.word == "layout-done");
    if (replies.layout) replies.layout(e.session, e.text, e.word == "layout-done");
  } else if (e.word == "local-input") {
    registry.pause(e.session, e.stamp);
  } else if (e.word == "agent-state") {
    registry.host_agent_state(*s, e.text, e.stamp);
  }
}

void view_worker_round(SessionRegistry& registry, ViewEventQueue& queue, const ViewReplies& replies,
                       const ViewEvent& event) {
  for (const auto& id : queue.take_overflow()) {
    auto s = registry.find(id);
    if (!s) continue;
    registry.note_end(id, std::string(kEndOverflow));
    registry.finish(*s, true, "released");
  }
  mcp_on_view_event(registry, replies, event);
}

tl::expected<std::thread, std::string> view_worker_start(std::shared_ptr<ViewEventQueue> queue,
                                                        std::weak_ptr<SessionRegistry> registry,
                                                        ViewReplies replies) {
  auto body = [queue = std::move(queue), registry = std::move(registry), replies = std::move(replies)] {
    pthread_setname_np(pthread_self(), "mcp-events");
    while (auto event = queue->pop_wait()) {
      auto reg = registry.lock();
      if (!reg) return;
      // Nothing a host reports may end this thread: a failing apply costs that one event.
      try {
        view_worker_round(*reg, *queue, replies, *event);
      } catch (const std::exception& ex) {
        mcp_log(replies.log, "mcp: a view event \"" + event->word + "\" was dropped: " + ex.what());
      }
    }
  };
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& ex) {
    return tl::unexpected(std::string("MCP callback worker: ") + ex.what());
  }
}

ToolEntry open_session_entry(const OpenContext& ctx) {
  return [&ctx](const json::Value& args, const CallerInfo& caller, const CancelFlag& cancel,
                const ProgressReporter* progress) -> json::Value {
    auto parsed = tool_args_read<OpenArgs>(args);
    if (!parsed) return tool_error_result(ToolErrorCode::bad_request, parsed.error().message());
    // `relay` is read and not used: the front end picks the route from its own setting.
    const OpenCaller who{caller.name, caller.path, caller.connection, caller.one_shot};
    OpenProgress report;
    if (progress && *progress) report = *progress;
    return tool_open_session(ctx, parsed->computer, who, report ? &report : nullptr, cancel.get());
  };
}

namespace {
json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }
}  // namespace

UiEvent ui_event_open_request(uint64_t request, const std::string& computer_id, const std::string& agent) {
  json::Value p = json::Object{};
  p.set("request", json::Value(request));
  p.set("computer_id", json::Value(computer_id));
  p.set("agent", json::Value(agent));
  return {"mcp-open", std::move(p)};
}

UiEvent ui_event_session_closed(const std::string& session) {
  json::Value p = json::Object{};
  p.set("session", json::Value(session));
  return {"mcp-close", std::move(p)};
}

UiEvent ui_event_approve_request(const std::string& id, const std::string& name, const std::string& version,
                                 const std::string& path) {
  json::Value p = json::Object{};
  p.set("id", json::Value(id));
  p.set("name", json::Value(name));
  p.set("version", json::Value(version));
  p.set("path", json::Value(path));
  return {"mcp-approve", std::move(p)};
}

UiEvent ui_event_session_state(const std::string& session, const std::optional<std::string>& agent,
                               const std::string& state, const std::optional<std::string>& action) {
  json::Value p = json::Object{};
  p.set("session", json::Value(session));
  p.set("agent", text_or_null(agent));
  p.set("state", json::Value(state));
  p.set("action", text_or_null(action));
  return {"mcp-session", std::move(p)};
}

UiEvent ui_event_status_changed() { return {"mcp-status", json::Value()}; }

void UiEventPoster::raise(UiEvent e, bool show_first) {
  if (!shell_.post || !shell_.emit) return;
  // The task owns its copy: the caller's strings may be gone when the main loop runs it.
  shell_.post([emit = shell_.emit, show = show_first ? shell_.show_main_window : nullptr, e = std::move(e)] {
    if (show) show();
    emit(e.name, e.payload);
  });
}

void UiEventPoster::open_request(uint64_t request, const std::string& computer_id, const std::string& agent) {
  raise(ui_event_open_request(request, computer_id, agent));
}
void UiEventPoster::session_state(const std::string& session, const std::optional<std::string>& agent,
                                  const std::string& state) {
  raise(ui_event_session_state(session, agent, state, std::nullopt));
}
void UiEventPoster::session_state(const std::string& session, const std::optional<std::string>& agent,
                                  const std::string& state, const std::optional<std::string>& action) {
  raise(ui_event_session_state(session, agent, state, action));
}
void UiEventPoster::session_active(const std::string& session, const std::string& agent,
                                   const std::optional<std::string>& action) {
  raise(ui_event_session_state(session, agent, "active", action));
}
void UiEventPoster::close_tab(const std::string& session) { raise(ui_event_session_closed(session)); }
void UiEventPoster::approve_request(const std::string& id, const std::string& name, const std::string& version,
                                    const std::string& path) {
  raise(ui_event_approve_request(id, name, version, path), true);
}
void UiEventPoster::status_changed() { raise(ui_event_status_changed()); }

json::Value session_connected_result(SessionRegistry& registry, AgentViews& views, AgentSession& s,
                                     const Sleeper& sleep) {
  std::unique_lock act(s.act_m);
  const uint64_t deadline = mono_us() + kFirstPictureWaitUs;
  std::optional<Picture> pic;
  while (!(pic = views.screenshot(s.id, std::nullopt, s.act.picture_max, false, 80))) {
    if (mono_us() >= deadline) {
      act.unlock();
      registry.finish(s, true, "released");
      return tool_error_result(ToolErrorCode::session_closed, "no picture came from " + s.computer_name +
                                                                  "; in 10 s, so the session is closed; call "
                                                                  "open_session again");
    }
    sleep(kFirstPicturePollUs);
  }
  s.act.geometry = PictureGeometry{pic->frame_w, pic->frame_h, pic->picture_w, pic->picture_h};
  std::optional<std::pair<std::string, std::string>> front;
  {
    std::lock_guard lock(s.info_m);
    s.screen_size = std::pair{pic->frame_w, pic->frame_h};
    front = s.front_window;
  }
  s.act.reference = views.frame_thumbnail(s.id, kReferenceThumbnailSide);
  act.unlock();

  std::string text = "Connected to " + s.computer_name + " (" + s.computer_os + "). Session " + s.id +
                     ". The screenshot below is " + std::to_string(pic->picture_w) + "x" +
                     std::to_string(pic->picture_h) + " of " + std::to_string(pic->frame_w) + "x" +
                     std::to_string(pic->frame_h) + "; coordinates are its pixels.";
  if (front) text += " In front: " + front_window_text(front->first, front->second) + ".";
  const bool clipboard = !s.clipboard_off;
  json::Value screen = json::Object{};
  screen.set("width", json::Value(pic->frame_w));
  screen.set("height", json::Value(pic->frame_h));
  json::Value structured = json::Object{};
  structured.set("session", json::Value(s.id));
  structured.set("computer", json::Value(s.computer_name));
  structured.set("os", json::Value(s.computer_os));
  structured.set("screen", std::move(screen));
  structured.set("clipboard", json::Value(clipboard));
  structured.set("files", json::Value(clipboard));
  return tool_call_result(json::Array{tool_text_content(std::move(text)), tool_image_content(pic->bytes, pic->mime)},
                          std::move(structured), false);
}

ViewReply mcp_view_reply(AgentViews& views, const std::string& session, std::string_view word, uint64_t limit_us,
                         const Sleeper& sleep, bool silence_confirms) {
  ViewReplyWait w;
  w.start_us = mono_us();
  while (true) {
    const auto reply = views.peer_text(session);
    // The channel is asked only while no idle moment was seen, as the rounds need it.
    const bool busy = w.idle_since_us ? false : views.busy(session);
    switch (view_reply_step(w, word, reply, busy, mono_us(), limit_us, silence_confirms)) {
      case ViewReplyStep::confirmed: return ViewReply::confirmed;
      case ViewReplyStep::failed:
        return reply && *reply == std::string(word) + " failed" ? ViewReply::refused : ViewReply::no_answer;
      case ViewReplyStep::probe: views.send_control(session, "clip?", ""); break;
      case ViewReplyStep::wait: break;
    }
    sleep(kViewReplyPollUs);
  }
}

bool mcp_wait_view_reply(AgentViews& views, const std::string& session, std::string_view word, uint64_t limit_us,
                         const Sleeper& sleep, bool silence_confirms) {
  return mcp_view_reply(views, session, word, limit_us, sleep, silence_confirms) == ViewReply::confirmed;
}

namespace {

constexpr std::string_view kOpenSignedOut =
    "Quilmar has no list of the user's computers yet (signed out, or the app is still starting); ask the user to "
    "open Quilmar and sign in";
constexpr std::string_view kOpenWhere =
    "in the computer's menu (its «…» button, «Доступ для ИИ») or in Settings → AI agents («Настройки → ИИ-агенты»)";

json::Value waiting_result(const std::string& name) {
  json::Value structured = json::Object{};
  structured.set("state", json::Value("waiting_for_consent"));
  return tool_call_result(json::Array{tool_text_content("Waiting for the person at " + name +
                                                        " to click Accept. Call open_session again to keep waiting.")},
                          std::move(structured), false);
}

}  // namespace

json::Value tool_open_session(const OpenContext& ctx, const std::string& computer, const OpenCaller& caller,
                              const OpenProgress* progress, const std::atomic<bool>* cancel) {
  SessionRegistry& reg = *ctx.registry;
  auto catalog = ctx.catalog();
  if (!catalog) return tool_error_result(ToolErrorCode::signed_out, kOpenSignedOut);

  const std::string folded = computer_name_fold(computer);
  std::vector<const CatalogEntry*> matches;
  for (const auto& c : *catalog)
    if (c.id == computer || computer_name_fold(c.name) == folded) matches.push_back(&c);
  if (matches.empty())
    return tool_error_result(ToolErrorCode::not_found,
                             "no computer " + json::echo_cut(computer) + ": list_computers names the ones you may use");
  const std::vector<std::string> allowed = ctx.allowed();
  std::vector<const CatalogEntry*> kept;
  for (const auto* c : matches)
    if (std::find(allowed.begin(), allowed.end(), c->id) != allowed.end()) kept.push_back(c);
  if (kept.empty())
    return tool_error_result(ToolErrorCode::not_allowed, matches.front()->name +
                                                             " has no AI access in Quilmar; ask the user to turn it "
                                                             "on, " +
                                                             std::string(kOpenWhere));
  if (kept.size() > 1) {
    std::string ids;
    for (const auto* c : kept) ids += (ids.empty() ? "" : ", ") + c->id;
    return tool_error_result(ToolErrorCode::bad_request, std::to_string(kept.size()) + " computers are called " +
                                                             json::echo_cut(computer) + ": give the id, one of " + ids);
  }
  const CatalogEntry target = *kept.front();

  for (const auto& s : reg.all()) {
    if (s->computer_id != target.id) continue;
    if (s->owner_name != caller.name || s->owner_path != caller.path)
      return tool_error_result(ToolErrorCode::busy, "another AI agent is working on " + target.name + " right now");
    // Its own session there was stopped by the person at that computer: that is said once, before
    // the agent may open another.
    if (reg.stopped_by_host(*s)) {
      reg.end_stopped(*s);
      return tool_error_result(ToolErrorCode::stopped, std::string(kStoppedByHostRefusal));
    }
    {
      std::lock_guard lock(s->info_m);
      s->connection = caller.connection;
      s->last_call_us = mono_us();
    }
    return session_connected_result(reg, *ctx.views, *s, ctx.sleep);
  }
  if (reg.count() >= kMaxSessions)
    return tool_error_result(ToolErrorCode::too_many_sessions, std::to_string(kMaxSessions) +
                                                                   " sessions at most: close_session one you no "
                                                                   "longer need");

  auto join = reg.open_request_join(target.id, caller.name, caller.path);
  if (join.other)
    return tool_error_result(ToolErrorCode::busy, "another AI agent is connecting to " + target.name + " right now");
  if (join.created && ctx.open_request) ctx.open_request(join.request->id, target.id, caller.name);

  // The consent wait: this call gives up after 45 s; the request stays for the next call to join.
  const uint64_t start = mono_us();
  uint64_t last_report = start;
  open_result::Session opened;
  while (true) {
    auto answer = join.request->latest();
    if (answer) {
      if (auto* sess = std::get_if<open_result::Session>(&*answer)) {
        opened = *sess;
        break;
      }
      if (auto* failed = std::get_if<open_result::Failed>(&*answer))
        return open_failure_result(failed->code, target.name);
    }
    const uint64_t now = mono_us();
    // The bridge gave up on this call: no one reads a longer wait.
    if (now >= start + kConsentWaitUs || (cancel && cancel->load())) return waiting_result(target.name);
    if (progress && *progress && (now - last_report) / 1'000'000 * 1'000'000 >= kConsentProgressUs) {
      (*progress)((now - start) / 1'000'000, 120, "waiting for the person at " + target.name + " to accept");
      last_report = now;
    }
    ctx.sleep(kConsentPollUs);
  }

  auto session = reg.create(SessionInit{opened.session, target.id, target.name, target.os, caller.name, caller.path,
                                        caller.connection, caller.one_shot, !opened.attached});
  if (!reg.add_new(session))
    return tool_error_result(ToolErrorCode::busy, "that tab already has an agent owner");

  // The host's agent support answers the greeting with "ok", "blocked ..." or "disabled".
  AgentViews& views = *ctx.views;
  views.send_control(session->id, "agent", caller.name);
  const uint64_t hello_deadline = mono_us() + kHelloWaitUs;
  uint64_t last_hello = mono_us();
  std::optional<std::string> reply;
  while (true) {
    {
      std::lock_guard lock(session->info_m);
      reply = session->agent_state;
    }
    const uint64_t now = mono_us();
    if (reply || now >= hello_deadline) break;
    if (now - last_hello >= kHelloRepeatUs) {
      views.send_control(session->id, "agent", caller.name);
      last_hello = now;
    }
    ctx.sleep(kHelloPollUs);
  }
  if (!reply || (*reply != "ok" && reply->compare(0, 7, "blocked") != 0)) {
    reg.finish(*session, true, "released");
    // An open tab answered for the computer whose view is gone (its session ended there): silence
    // from nobody says nothing about the host's version.
    if (!reply && opened.attached && !views.frame_counters(session->id))
      return tool_error_result(ToolErrorCode::session_closed,
                               "the tab for " + target.name + " no longer has a session; call open_session again");
    if (reply == "disabled")
      return tool_error_result(ToolErrorCode::agent_disabled,
                               "the person at " + target.name + " does not let AI agents in (a setting of Quilmar there)");
    return tool_error_result(ToolErrorCode::host_outdated,
                             target.name + " runs a Quilmar without AI agent support; ask the user to update it there");
  }

  {
    std::lock_guard hold(session->state_m);
    if (session->closed || !reg.has_session(*session))
      return tool_error_result(ToolErrorCode::stopped, "the session was stopped while connecting");
    session->ready = true;
    if (session->hold.hold == Hold::active) {
      views.set_agent_marks(session->id, true, true);
      if (ctx.events) ctx.events->session_state(session->id, caller.name, "active");
    }
    reg.publish_view_state(*session, session->hold.hold);
  }
  views.send_control(session->id, "clip?", "");
  return session_connected_result(reg, views, *session, ctx.sleep);
}

}  // namespace quil::agent
