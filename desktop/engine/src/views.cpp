#include "quil/desktop/engine/views.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "quil/base/base64.h"
#include "quil/base/clock.h"
#include "quil/base/hex.h"
#include "quil/desktop/engine/connect.h"
#include "quil/desktop/engine/view_session.h"
#include "quil/platform/user_files.h"

namespace quil::desktop {

// ---- the shell's folders

std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs, const std::filesystem::path& home) {
  return userfiles::xdg_user_dir(user_dirs, "XDG_DOWNLOAD_DIR", home);
}

tl::expected<std::filesystem::path, std::string> ViewShell::downloads_dir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return tl::unexpected(std::string("unknown path"));
  std::filesystem::path config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    config = x;
  else
    config = std::filesystem::path(home) / ".config";
  std::ifstream f(config / "user-dirs.dirs");
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    if (auto d = xdg_download_dir(ss.str(), home)) return *d;
  }
  return std::filesystem::path(home) / "Downloads";
}

// ---- state messages

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

json::Value state_message(std::string_view state, json::Value detail) {
  json::Value v = json::Object{};
  v.set("state", state);
  v.set("path", nullptr);
  if (!detail.is_null()) v.set("detail", std::move(detail));
  return v;
}

json::Value detail_of(std::string_view key, json::Value value) {
  json::Value d = json::Object{};
  d.set(key, std::move(value));
  return d;
}

ViewEventOutcome send(json::Value state) { return {ViewEventOutcome::Kind::send, std::move(state), false, 0}; }

// A password matter: "required" (none was given), "wrong" (the one given did not match), or "absent"
// (that computer showed that it has no permanent password: it took no password login). With
// `password_only`, that computer also said it takes no requests for the person there.
ViewEventOutcome auth_state(std::string_view auth, bool password_only) {
  json::Value d = detail_of("auth", json::Value(auth));
  if (password_only) d.set("password_only", true);
  return send(state_message("auth", std::move(d)));
}

}  // namespace

std::string reason_word_parse(std::string_view t) {
  if (contains(t, "ИИ-агент")) return "agent_disabled";
  if (contains(t, "только вход по паролю")) return "password_only";
  if (contains(t, "неверный пароль")) return "auth";
  if (contains(t, "не подтвержд")) return "timeout";
  if (contains(t, "занято")) return "busy";
  // A key locked out after wrong passwords: told with the wait, worded apart from the refusal.
  if (contains(t, "заблокирован") || contains(t, "неверных паролей")) return "locked";
  return "rejected";
}

json::Value outcome_state_json(std::string_view reason) {
  return state_message("failed", detail_of("reason", json::Value(reason)));
}

std::string outcome_detail_text(std::string_view text) {
  constexpr std::string_view mark = "сверки";
  if (auto at = text.rfind(mark); at != std::string_view::npos) text = text.substr(at + mark.size());
  std::string out, piece;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      piece.push_back(c);
    } else if (c == ' ') {
      if (!piece.empty()) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
        piece.clear();
      }
    }
  }
  if (!piece.empty()) {
    if (!out.empty()) out.push_back(' ');
    out += piece;
  }
  return out;
}

ViewEventOutcome view_event_to_state(const ViewEventFlags& f, int32_t kind, std::string_view text,
                                     std::string_view view_id) {
  using K = ViewEventOutcome::Kind;
  switch (kind) {
    case 3: return send(state_message("resolving", nullptr));
    case 4: return send(state_message("punching", detail_of("deadline_ms", 1200)));
    case 5: {
      json::Value d = json::Object{};
      d.set("sas", outcome_detail_text(text));
      d.set("timeout_s", 60);
      return send(state_message("awaiting_host", std::move(d)));
    }
    case 6: {
      if (f.connected) return {};
      const bool relay = contains(text, "реле");
      json::Value v = state_message("connected", detail_of("session_id", json::Value(view_id)));
      v.set("path", relay ? "relay" : "direct");
      return {K::connected, std::move(v), relay, 0};
    }
    case 7: {
      const std::string word = reason_word_parse(text);
      if (word == "auth") return auth_state(f.password_given ? "wrong" : "required", false);
      // Password logins only, and the password given was not taken as one: that computer has none.
      if (word == "password_only") return auth_state(f.password_given ? "absent" : "required", true);
      return send(outcome_state_json(word));
    }
    case 8:
      if (f.connected) return {K::ended, {}, false, 0};
      if (f.pair && contains(text, "другой компьютер")) {
        if (f.candidate < 2) return {K::redial, {}, false, static_cast<uint8_t>(f.candidate + 1)};
        return send(outcome_state_json("pair_gone"));
      }
      if (contains(text, "не в сети")) return send(outcome_state_json("offline"));
      if (contains(text, "такого адреса нет")) return send(outcome_state_json(f.pair ? "pair_gone" : "not_found"));
      if (contains(text, "ключ удал")) return send(outcome_state_json("host_key_changed"));
      if (contains(text, "нет билета")) return send(outcome_state_json("service"));
      // The password was not accepted there: that computer answered without a password of its own
      // (it has none, or it was turned off), or asks for one that was not given. A password matter,
      // never a network one. A probe ends on one of these two by design: they are its answer.
      if (contains(text, "не подтвердило пароль"))
        return auth_state(f.password_given || f.password_probe ? "absent" : "required", false);
      if (contains(text, "нужен пароль")) return auth_state(f.password_given ? "wrong" : "required", false);
      // Only a request that waited for the person timed out; the other ends say what did not answer.
      if (contains(text, "не подтвержд")) return send(outcome_state_json("timeout"));
      if (contains(text, "сервер адресов")) return send(outcome_state_json("rendezvous"));
      return send(outcome_state_json("unreachable"));
    case 9:
      if (f.connected) return {K::ended, {}, false, 0};
      return {};
    default: return {};
  }
}

bool control_key_known(std::string_view key) {
  static constexpr std::string_view known[] = {
      "os",       "pad",        "size",       "idle",        "input",       "mouse",      "files",
      "front",    "sound",      "device",     "cursor",      "version",     "address",    "dropped",
      "displays", "elevated",   "transfer",   "clipboard",   "mouse-lock",  "view-state", "cards-seen",
      "game-front", "agent-state", "game-action", "ctrl-alt-del"};
  for (auto k : known)
    if (k == key) return true;
  return false;
}

std::string pairing_offer_json(std::string_view name, std::span<const uint8_t, 32> pair_key,
                               std::span<const uint8_t, 32> host_key) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("secret");
  w.string(hex_encode(pair_key));
  w.key("host_key");
  w.string(hex_encode(host_key));
  w.end_object();
  return out;
}

// ---- closing

void ClosingView::set_outcome(std::string failure) {
  {
    std::lock_guard l(outcome_lock);
    if (outcome) return;
    outcome = std::move(failure);
  }
  outcome_cv.notify_all();
}

namespace {

bool owner_matches(const ViewContext& c, const std::optional<AttemptPtr>& owner) {
  if (!owner) return true;
  return c.owner && c.owner == *owner;
}

std::shared_ptr<NativeView> take_native(ClosingView& c) {
  std::lock_guard l(c.native_lock);
  return std::exchange(c.native, nullptr);
}

// The close could not run: the view goes to the retired views for a later close to retry.
void retire_unavailable(Engine& e, const std::shared_ptr<ClosingView>& c) {
  if (auto n = take_native(*c)) views_retire(e, std::move(n));
  views_closing_remove(e, c);
  c->set_outcome("native-view-close-unavailable");
}

// The viewer's stop answers "not finished yet" while its render or pad thread is still between two
// passes (each try waits at most 250 ms for them): a few tries, then the stop counts as failed and a
// later close retries it.
bool stop_viewer(ViewerEngine* v) {
  for (int tries = 0; tries < 20; ++tries)
    if (view_stop(v) == 0) return true;
  return false;
}

// Runs once on the UI thread; when the shell drops it unrun, the guard retires the view.
struct MainThreadClose {
  Engine* engine = nullptr;
  std::shared_ptr<ClosingView> closing;
  bool ran = false;
  MainThreadClose() = default;
  MainThreadClose(const MainThreadClose&) = delete;
  MainThreadClose& operator=(const MainThreadClose&) = delete;
  ~MainThreadClose() {
    if (!ran && closing) retire_unavailable(*engine, closing);
  }
  void run() {
    ran = true;
    std::shared_ptr<NativeView> n = take_native(*closing);
    if (n) native_view_close_report(*n);
    std::string outcome;
    if (n && n->view && !stop_viewer(n->view)) {
      views_retire(*engine, std::move(n));
      outcome = "native-view-close-failed";
    } else if (n && n->context) {
      n->context->handle.store(nullptr);
      // A view that ends without having been ended by the engine still releases its attempt.
      if (n->context->owner) attempt_end_unbound(*n->context->owner);
    }
    n.reset();
    // Out of the closing list before the waiters hear the outcome, so that what they see next is settled.
    views_closing_remove(*engine, closing);
    closing->set_outcome(std::move(outcome));
  }
};

}  // namespace

void views_retire(Engine& e, std::shared_ptr<NativeView> view) {
  e.retired_views.with([&](auto& retired) { retired.push_back(std::move(view)); });
}

void views_closing_remove(Engine& e, const std::shared_ptr<ClosingView>& closing) {
  e.closing_views.with([&](auto& list) { std::erase(list, closing); });
}

std::shared_ptr<ClosingView> views_close_view(Engine& e, std::string_view view_id,
                                              const std::optional<AttemptPtr>& owner, const ViewContext* view) {
  std::shared_ptr<ClosingView> made;
  const bool joined = e.closing_views.with([&](auto& closing) {
    const ViewContext* candidate = view;
    if (!candidate) {
      candidate = e.views.with([&](auto& live) -> const ViewContext* {
        auto it = live.find(view_id);
        if (it == live.end() || !it->second->context || !owner_matches(*it->second->context, owner)) return nullptr;
        return it->second->context.get();
      });
    }
    for (const auto& c : closing) {
      if (c->view_id != view_id || (candidate && c->view != candidate)) continue;
      if (owner && !(c->owner && c->owner == *owner)) continue;
      made = c;
      return true;
    }
    auto fits = [&](const NativeView& n) {
      return n.context && n.context->view_id == view_id && (!candidate || n.context.get() == candidate) &&
             owner_matches(*n.context, owner);
    };
    std::shared_ptr<NativeView> record = e.views.with([&](auto& live) -> std::shared_ptr<NativeView> {
      auto it = live.find(view_id);
      if (it == live.end() || !fits(*it->second)) return nullptr;
      auto r = it->second;
      live.erase(it);
      return r;
    });
    if (!record) {
      record = e.retired_views.with([&](auto& retired) -> std::shared_ptr<NativeView> {
        for (auto it = retired.begin(); it != retired.end(); ++it) {
          if (!fits(**it)) continue;
          auto r = *it;
          retired.erase(it);
          return r;
        }
        return nullptr;
      });
    }
    if (!record) return false;
    made = std::make_shared<ClosingView>();
    made->view_id = std::string(view_id);
    made->view = record->context.get();
    made->owner = record->context->owner;
    made->native = std::move(record);
    closing.push_back(made);
    return false;
  });
  if (!made || joined) return made;
  // The session ends at once, before the viewer is released on the UI thread.
  {
    std::lock_guard l(made->native_lock);
    if (made->native && made->native->context) native_view_signal_end(*made->native->context);
    if (made->native && made->native->view) sess_end(view_endpoint(made->native->view));
  }
  auto job = std::make_shared<MainThreadClose>();
  job->engine = &e;
  job->closing = made;
  tl::expected<void, std::string> posted = tl::unexpected(std::string("no event loop"));
  if (e.view_shell) posted = e.view_shell->post([job] { job->run(); });
  if (!posted) {
    job->ran = true;
    retire_unavailable(e, made);
  }
  return made;
}

tl::expected<void, std::string> views_close_finish(const std::shared_ptr<ClosingView>& closing,
                                                   std::chrono::milliseconds limit) {
  if (!closing) return {};
  std::unique_lock l(closing->outcome_lock);
  if (!closing->outcome_cv.wait_for(l, limit, [&] { return closing->outcome.has_value(); }))
    return tl::unexpected(std::string("native-view-close-pending"));
  if (!closing->outcome->empty()) return tl::unexpected(*closing->outcome);
  return {};
}

tl::expected<void, std::string> views_close_wait(Engine& e, std::string_view view_id,
                                                 const std::optional<AttemptPtr>& owner, const ViewContext* view) {
  return views_close_finish(views_close_view(e, view_id, owner, view));
}

namespace {

// Every open and retired view (and, when asked, every close under way), collected under each lock in
// turn; the closes themselves run after the locks are released.
std::vector<std::pair<std::string, const ViewContext*>> views_all(Engine& e, bool with_closing) {
  std::vector<std::pair<std::string, const ViewContext*>> all;
  e.views.with([&](auto& live) {
    for (auto& [id, n] : live) all.emplace_back(id, n->context.get());
  });
  e.retired_views.with([&](auto& retired) {
    for (auto& n : retired)
      if (n->context) all.emplace_back(n->context->view_id, n->context.get());
  });
  if (with_closing)
    e.closing_views.with([&](auto& closing) {
      for (auto& c : closing) all.emplace_back(c->view_id, c->view);
    });
  return all;
}

}  // namespace

tl::expected<void, std::string> assistance_views_close_all(Engine& e) {
  for (auto& [id, view] : views_all(e, true))
    if (auto r = views_close_wait(e, id, std::nullopt, view); !r) return r;
  return {};
}

void views_begin_close_all(Engine& e) {
  for (auto& [id, view] : views_all(e, false)) (void)views_close_view(e, id, std::nullopt, view);
}

// ---- operations on an open view

namespace {

const std::string kNoSuchSession = "no such session";

// Runs `f(view)` with the views lock held, or "no such session".
template <class F>
auto with_view(Engine& e, std::string_view id, F&& f) -> tl::expected<decltype(f(std::declval<NativeView&>())), std::string> {
  using R = decltype(f(std::declval<NativeView&>()));
  return e.views.with([&](auto& live) -> tl::expected<R, std::string> {
    auto it = live.find(id);
    if (it == live.end()) return tl::unexpected(kNoSuchSession);
    if constexpr (std::is_void_v<R>) {
      f(*it->second);
      return {};
    } else {
      return f(*it->second);
    }
  });
}

std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

tl::expected<void, std::string> post_ui(Engine& e, std::function<void()> fn) {
  if (!e.view_shell) return tl::unexpected(std::string("no event loop"));
  return e.view_shell->post(std::move(fn));
}

tl::expected<std::string, std::string> nul_free(std::string_view t) {
  if (auto at = t.find('\0'); at != std::string_view::npos)
    return tl::unexpected("nul byte found in provided data at position: " + std::to_string(at));
  return std::string(t);
}

std::atomic<int32_t> g_failed_saves{-1};

}  // namespace

json::Value native_views_list(Engine& e) {
  json::Array out;
  const uint64_t now = mono_us();
  e.views.with([&](auto& live) {
    for (const auto& [id, n] : live) {
      if (!n || !n->context) continue;
      ViewContext& c = *n->context;
      if (c.ended.load()) continue;
      bool relay = false;
      // A connected view's clock counts from the session's start, not from the attempt's.
      uint64_t since = c.start_us;
      json::Array state;
      {
        std::lock_guard l(c.report_lock);
        relay = c.report.relayed_at_connect;
        if (c.report.connected_at) since = *c.report.connected_at;
        for (const auto& [key, value] : c.held_state) state.push_back(json::Value(json::Array{json::Value(key), json::Value(value)}));
      }
      json::Value v = json::Object{};
      v.set("id", id);
      v.set("address", c.address);
      v.set("computer", c.computer.empty() ? json::Value() : json::Value(c.computer));
      v.set("agent", c.agent_name.empty() ? json::Value() : json::Value(c.agent_name));
      v.set("attempt", c.attempt_id.empty() ? json::Value() : json::Value(c.attempt_id));
      v.set("connected", c.connected.load());
      v.set("relay", relay);
      v.set("runningMs", (now > since ? now - since : 0) / 1000);
      v.set("shown", c.placed.load());
      v.set("everShown", c.ever_placed.load());
      v.set("state", json::Value(std::move(state)));
      out.push_back(std::move(v));
    }
  });
  return json::Value(std::move(out));
}

tl::expected<void, std::string> native_view_follow(Engine& e, std::string_view id, StateSink sink) {
  const uint64_t now = mono_us();
  return e.views.with([&](auto& live) -> tl::expected<void, std::string> {
    auto it = live.find(id);
    if (it == live.end() || !it->second || !it->second->context || it->second->context->ended.load())
      return tl::unexpected(kNoSuchSession);
    ViewContext& c = *it->second->context;
    // Swapped and caught up under one hold of the lock, so no message falls between the last one and
    // the new channel. The last message says how long ago it was sent: a countdown it started goes on
    // from where it is now.
    std::lock_guard l(c.state_lock);
    c.on_state = std::move(sink);
    if (c.last_state && c.on_state) {
      json::Value v = *c.last_state;
      v.set("age_ms", (now > c.last_state_us ? now - c.last_state_us : 0) / 1000);
      c.on_state(v);
    }
    return {};
  });
}

tl::expected<ViewerEngine*, std::string> native_view_lookup(Engine& e, std::string_view id) {
  return with_view(e, id, [](NativeView& n) { return n.view; });
}

tl::expected<void, std::string> native_session_control(Engine& e, std::string_view id, std::string_view key,
                                                       std::string_view value) {
  auto k = nul_free(key);
  if (!k) return tl::unexpected(k.error());
  auto v = nul_free(value);
  if (!v) return tl::unexpected(v.error());
  return with_view(e, id, [&](NativeView& n) { view_send_control(n.view, k->c_str(), v->c_str()); });
}

namespace {

// X keeps places in 16 signed bits and sizes in 16 unsigned bits; a page's value beyond them (or not a
// number) must not reach the engine's rounding.
double clamp_px(double v, double lo, double hi) {
  if (!std::isfinite(v)) return 0;
  return std::clamp(std::round(v), lo, hi);
}
constexpr double kPosMin = -32768, kPosMax = 32767, kSizeMax = 32767;

}  // namespace

WindowPlace window_place_of(const records::Rect& page, const PageMapping& m) {
  const double r = std::isfinite(m.ratio) && m.ratio > 0 ? m.ratio : 1;
  WindowPlace w;
  // A rectangle the page does not show (no size) hides the window whatever the mapping says.
  if (!(page.width > 0) || !(page.height > 0)) return w;
  w.x = clamp_px(m.x + page.x * r, kPosMin, kPosMax);
  w.y = clamp_px(m.y + page.y * r, kPosMin, kPosMax);
  w.width = clamp_px(page.width * r, 0, kSizeMax);
  w.height = clamp_px(page.height * r, 0, kSizeMax);
  for (size_t i = 0; i < 4; ++i) w.radii[i] = clamp_px(page.radii[i] * r, 0, kSizeMax);
  return w;
}

std::vector<double> window_holes_of(const std::vector<records::Overlay>& holes, const PageMapping& m) {
  const double r = std::isfinite(m.ratio) && m.ratio > 0 ? m.ratio : 1;
  std::vector<double> flat;
  flat.reserve(holes.size() * 5);
  for (const auto& h : holes)
    flat.insert(flat.end(), {clamp_px(m.x + h.x * r, kPosMin, kPosMax), clamp_px(m.y + h.y * r, kPosMin, kPosMax),
                             clamp_px(h.width * r, 0, kSizeMax), clamp_px(h.height * r, 0, kSizeMax),
                             clamp_px(h.radius * r, 0, kSizeMax)});
  return flat;
}

tl::expected<void, std::string> native_place_view(Engine& e, std::string_view id,
                                                  const std::optional<records::Rect>& rect) {
  auto found = native_view_lookup(e, id);
  if (!found) return tl::unexpected(found.error());
  if (!e.view_shell || !e.view_shell->main_window()) return tl::unexpected(std::string("no main window"));
  records::Rect r = rect.value_or(records::Rect{});
  (void)with_view(e, id, [&](NativeView& n) {
    if (!n.context) return;
    n.context->placed.store(r.width > 0 && r.height > 0);
    if (r.width > 0 && r.height > 0) n.context->ever_placed.store(true);
  });
  return post_ui(e, [&e, id = std::string(id), view = *found, r] {
    auto now = native_view_lookup(e, id);
    if (!now || *now != view) return;
    auto parent = e.view_shell->main_window();
    if (!parent) return;
    // The mapping is read when the step runs: the window may have moved or zoomed since the call.
    const WindowPlace w = window_place_of(r, e.view_shell->page_mapping());
    view_set_corner_radii(view, w.radii[0], w.radii[1], w.radii[2], w.radii[3]);
    view_create_window(view, *parent, w.x, w.y, w.width, w.height);
  });
}

tl::expected<void, std::string> native_set_overlays(Engine& e, const std::vector<records::Overlay>& holes, bool dim) {
  return post_ui(e, [&e, holes, dim] {
    const std::vector<double> flat = window_holes_of(holes, e.view_shell->page_mapping());
    view_set_window_holes(flat.data(), static_cast<int32_t>(flat.size() / 5), dim ? 1 : 0);
    // Under each hole the main window shows again: the page is drawn there anew.
    for (const auto& h : holes)
      if (h.width > 0 && h.height > 0) e.view_shell->redraw_page(h.x, h.y, h.width, h.height);
  });
}

tl::expected<void, std::string> native_focus_view(Engine& e, std::string_view id) {
  auto found = native_view_lookup(e, id);
  if (!found) return tl::unexpected(found.error());
  return post_ui(e, [&e, id = std::string(id), view = *found] {
    auto now = native_view_lookup(e, id);
    if (now && *now == view) view_focus(view);
  });
}

std::string picture_text(std::span<const uint8_t> jpeg) { return "data:image/jpeg;base64," + base64_encode(jpeg); }

namespace {

// The remote wallpaper's bytes, handed from the UI thread to the waiting task; the first delivery
// counts. A step the shell drops unrun delivers nothing, which reads as no picture.
struct WallpaperSlot {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::vector<uint8_t>> bytes;
  void deliver(std::vector<uint8_t> b) {
    {
      std::lock_guard l(m);
      if (bytes) return;
      bytes = std::move(b);
    }
    cv.notify_all();
  }
};
struct WallpaperDelivery {
  std::shared_ptr<WallpaperSlot> slot;
  ~WallpaperDelivery() {
    if (slot) slot->deliver({});
  }
};

constexpr size_t kRemoteWallpaperMax = 524'288;

}  // namespace

tl::expected<std::optional<std::string>, std::string> native_view_wallpaper(Engine& e, std::string_view id,
                                                                            std::chrono::milliseconds limit) {
  auto found = native_view_lookup(e, id);
  if (!found) return tl::unexpected(found.error());
  auto slot = std::make_shared<WallpaperSlot>();
  auto delivery = std::make_shared<WallpaperDelivery>(WallpaperDelivery{slot});
  auto posted = post_ui(e, [&e, id = std::string(id), view = *found, delivery] {
    auto now = native_view_lookup(e, id);
    if (!now || *now != view) return;  // the delivery's end sends nothing
    std::vector<uint8_t> buf(kRemoteWallpaperMax);
    // None yet: the viewer asks the host for it, so that a later call finds it.
    const uint64_t n = view_wallpaper_jpeg(view, buf.data(), buf.size());
    buf.resize(std::min<uint64_t>(n, buf.size()));
    delivery->slot->deliver(std::move(buf));
  });
  if (!posted) return tl::unexpected(posted.error());
  delivery.reset();
  std::unique_lock l(slot->m);
  if (!slot->cv.wait_for(l, limit, [&] { return slot->bytes.has_value(); }) || slot->bytes->empty())
    return std::optional<std::string>{};
  return std::optional<std::string>(picture_text(*slot->bytes));
}

ViewStatsJson view_stats_json(const SessionStats& s) {
  ViewStatsJson j;
  j.rtt_ms = finite(s.rtt_ms);
  j.path = s.via_relay ? "relay" : s.local_network ? "lan" : "direct";
  j.recv_kbps = finite(s.received_kbps);
  j.frames = s.frames_shown;
  j.recoveries = s.recoveries;
  j.lost = s.lost;
  j.loss_rate = finite(s.loss);
  j.quiet_ms = s.quiet_ms;
  return j;
}

tl::expected<ViewStatsJson, std::string> native_session_stats(Engine& e, std::string_view id) {
  return with_view(e, id, [](NativeView& n) {
    SessionStats s{};
    view_stats(n.view, &s);
    return view_stats_json(s);
  });
}

tl::expected<void, std::string> native_session_options(Engine& e, std::string_view id, const SessionOptions& o) {
  return with_view(e, id, [&](NativeView& n) {
    if (o.view_only) view_set_view_only(n.view, *o.view_only ? 1 : 0);
    if (o.clipboard) view_set_clipboard_sync(n.view, *o.clipboard ? 1 : 0);
    // Game mouse and smooth scrolling have no native counterpart.
    if (o.scroll) view_set_wheel_speed(n.view, *o.scroll);
  });
}

tl::expected<int32_t, std::string> native_files_save(Engine& e, std::string_view id, uint32_t offer) {
  // What the failed save's report names as its error: a code of the engine's, or, for a view that is
  // not there, the text the other view commands answer with.
  int32_t code = 0;
  bool no_view = false;
  auto saved = [&]() -> tl::expected<int32_t, std::string> {
    tl::expected<std::filesystem::path, std::string> dir = tl::unexpected(std::string("unknown path"));
    if (e.view_shell) dir = e.view_shell->downloads_dir();
    if (!dir) {
      code = 23;
      return tl::unexpected(dir.error());
    }
    auto folder = nul_free(dir->string());
    if (!folder) {
      code = 23;
      return tl::unexpected(folder.error());
    }
    auto r = with_view(e, id, [&](NativeView& n) { return view_save_offer(n.view, static_cast<int32_t>(offer), folder->c_str()); });
    if (!r) {
      no_view = true;
      return tl::unexpected(r.error());
    }
    if (*r >= 1) return *r;
    code = -*r;
    return tl::unexpected("not saved (" + std::to_string(*r) + ")");
  }();
  if (saved) return saved;
  const int32_t number = g_failed_saves.fetch_sub(1);
  std::string text;
  json::Writer w(text);
  w.begin_object();
  w.key("save");
  w.i64(number);
  w.key("got");
  w.u64(0);
  w.key("total");
  w.u64(0);
  w.key("state");
  w.string("failed");
  w.key("error");
  if (no_view)
    w.string(saved.error());
  else
    w.i64(code);
  w.end_object();
  json::Value v = json::Object{};
  v.set("id", id);
  v.set("key", "transfer");
  v.set("value", text);
  e.app.emit("engine-session-control", json::compact_text(v));
  return saved;
}

tl::expected<void, std::string> native_files_cancel(Engine& e, std::string_view id, int32_t save) {
  return with_view(e, id, [&](NativeView& n) { view_cancel_save(n.view, save); });
}

tl::expected<records::AddressRotation, std::string> native_pair_address(std::string_view secret) {
  auto key = hex_key32_parse(secret);
  if (!key) return tl::unexpected(std::string("bad secret"));
  auto r = records::pair_address_now(*key, native_unix_now());
  secure_zero(key->data(), key->size());
  return r;
}

tl::expected<void, std::string> native_reveal_saved(Engine& e, std::string_view path) {
  if (!e.view_shell) return tl::unexpected(std::string("unknown path"));
  auto dir = e.view_shell->downloads_dir();
  if (!dir) return tl::unexpected(dir.error());
  const std::filesystem::path given{std::string(path)};
  for (const auto& part : given)
    if (part == "..") return tl::unexpected(std::string("not a saved file"));
  // Links are resolved first: a link inside Downloads must not reveal a file outside it.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(given, ec);
  if (ec) return tl::unexpected(std::string("not a saved file"));
  std::filesystem::path base = std::filesystem::weakly_canonical(*dir, ec);
  if (ec) base = *dir;
  // Inside the folder: its components lead the file's (the folder itself counts as inside).
  const std::filesystem::path rel = real.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return tl::unexpected(std::string("not a saved file"));
  return e.view_shell->show_item(real);
}

tl::expected<void, std::string> native_reveal_log(Engine& e) {
  if (!e.view_shell) return tl::unexpected(std::string("no event loop"));
  if (e.app.log_dir.empty()) return tl::unexpected(std::string("no log folder"));
  return e.view_shell->show_item(e.app.log_dir / "engine.log");
}

}  // namespace quil::desktop
