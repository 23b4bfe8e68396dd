#include "engine_commands.h"

#include "blocking.h"

#include <cmath>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "quil/account/assistance_calls.h"
#include "quil/account/book_calls.h"
#include "quil/account/book_session.h"
#include "quil/base/secure.h"
#include "quil/desktop/engine/assistance_record.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/desktop/engine/views.h"
#include "quil/records/desktop/store.h"
#include "quil/desktop/lib/app.h"
#include "quil/desktop/session_pill/private_window.h"
#include "quil/platform/credentials.h"
#include "quil/platform/places.h"

namespace quil::desktop {
namespace {

// A short two-tone chime: PCM, one channel, 44,100 Hz, 16 bits, about 1.45 s.
const std::vector<uint8_t>& chime_wave() {
  static const std::vector<uint8_t> wave = [] {
    constexpr uint32_t kRate = 44100, kSamples = 63945;
    std::vector<uint8_t> w;
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
      w.push_back(static_cast<uint8_t>(v));
      w.push_back(static_cast<uint8_t>(v >> 8));
    };
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    u32(36 + kSamples * 2);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16), u16(1), u16(1), u32(kRate), u32(kRate * 2), u16(2), u16(16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    u32(kSamples * 2);
    for (uint32_t i = 0; i < kSamples; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double f = i < kSamples / 2 ? 880.0 : 660.0;
      const double envelope = std::exp(-3.0 * std::fmod(t, 0.725));
      u16(static_cast<uint16_t>(static_cast<int16_t>(9000.0 * envelope * std::sin(2 * M_PI * f * t))));
    }
    return w;
  }();
  return wave;
}

class ShellEvents final : public EventEmitter {
public:
  explicit ShellEvents(std::weak_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}
  void emit(std::string_view name, std::string_view text) override {
    auto s = shell_.lock();
    if (!s) return;
    auto value = json::parse(text);
    if (!value) return;
    s->post([weak = shell_, name = std::string(name), v = std::move(*value)] {
      if (auto live = weak.lock()) live->emit(name, v);
    });
  }

private:
  std::weak_ptr<shell::Shell> shell_;
};

// The main window shows every request; the shell keeps the one on screen and its revision.
class MainWindowRequests final : public IncomingHooks {
public:
  bool main_window_focused() override { return true; }
  void incoming_window_schedule_show(json::Value payload) override {
    std::lock_guard l(m_);
    if (const json::Value* r = payload.find("request")) shown_ = *r;
    ++revision_;
  }
  void incoming_window_release(std::string_view req) override {
    std::lock_guard l(m_);
    if (shown_ && req_of(*shown_) == req) shown_.reset();
  }
  void incoming_window_reset() override {
    std::lock_guard l(m_);
    shown_.reset();
    ++revision_;
  }
  bool incoming_is_presented(std::string_view req, std::string_view revision) override {
    std::lock_guard l(m_);
    return shown_ && req_of(*shown_) == req && std::to_string(revision_) == revision;
  }
  std::optional<json::Value> incoming_payload_from_request(const json::Value& request) override {
    std::lock_guard l(m_);
    shown_ = request;
    json::Value out = request;
    out.set("window_revision", std::to_string(++revision_));
    return out;
  }
  void play_chime() override { (void)media_play_wave(chime_wave().data(), chime_wave().size()); }

private:
  static std::string req_of(const json::Value& r) {
    const json::Value* v = r.find("req");
    return v && v->is_string() ? v->as_string() : std::string();
  }
  std::mutex m_;
  std::optional<json::Value> shown_;
  uint64_t revision_ = 0;
};

using KeysDone = std::function<void(tl::expected<std::vector<host::TicketKey>, std::string>)>;
using SentDone = std::function<void(tl::expected<void, std::string>)>;

asio::awaitable<void> network_keys_task(std::shared_ptr<account::AccountClient> client, KeysDone done) {
  auto keys = co_await account::sessions_network_keys(*client);
  if (!keys)
    done(tl::unexpected(keys.error().kind));
  else
    done(std::move(*keys));
}

asio::awaitable<void> assistance_keys_task(std::shared_ptr<account::ReceiverAssistance> receiver, KeysDone done) {
  auto keys = co_await account::account_network_keys_fetch(receiver->connection);
  if (!keys)
    done(tl::unexpected(keys.error().kind));
  else
    done(std::vector<host::TicketKey>(keys->begin(), keys->end()));
}

asio::awaitable<void> abuse_task(std::shared_ptr<account::AccountClient> client, account::AbuseReport complaint,
                                 SentDone done) {
  auto sent = co_await account::sessions_report_abuse(*client, std::move(complaint));
  if (!sent)
    done(tl::unexpected(sent.error().kind));
  else
    done({});
}

class AccountServices final : public HostServices {
public:
  AccountServices(Account& a, asio::any_io_executor runtime) : account_(a), runtime_(std::move(runtime)) {}
  bool signed_in() override {
    auto c = account_ready_client(account_);
    return c && client_stored_session_present(*c);
  }
  bool signed_in_as(std::string_view id) override {
    auto c = account_ready_client(account_);
    return c && client_signed_in_account(*c, id).has_value();
  }
  std::string app_id() override { return std::string(kAppId); }
  std::optional<SecretBytes> read_secret(std::string_view name) override {
    auto text = store_.read_opt(name);
    if (!text) return std::nullopt;
    SecretBytes out(text->data(), text->size());
    secure_zero(text->data(), text->size());
    return out;
  }
  tl::expected<void, std::string> put_secret(std::string_view name, const SecretBytes& value) override {
    return store_.write(name, value.view());
  }
  bool secret_locked(std::string_view name) override {
    auto text = store_.read(name);
    if (text && *text) secure_zero((*text)->data(), (*text)->size());
    return !text && credentials::is_locked_failure(text.error());
  }
  tl::expected<void, std::string> remove_secret(std::string_view name) override {
    return store_.remove_checked(name);
  }
  // The in-process host's refresh. A remote-help host asks with the temporary identity it serves: the
  // person it helps may well be signed out. Any other host asks as the signed-in account, the same
  // fetch as the host-service link's. The host state is never released, so the keys may come after
  // the host stopped: `host_ticket_keys_fetched` drops them then.
  void fetch_ticket_keys(HostState& host) override {
    KeysDone done = [&host](tl::expected<std::vector<host::TicketKey>, std::string> keys) {
      host_ticket_keys_fetched(host, std::move(keys));
    };
    if (host.assistance) {
      auto receiver = host.assistance->receiver;
      if (!receiver) return done(tl::unexpected(std::string("signed_out")));
      asio::co_spawn(runtime_, assistance_keys_task(std::move(receiver), std::move(done)), asio::detached);
      return;
    }
    fetch_network_keys(std::move(done));
  }
  void fetch_network_keys(KeysDone done) override {
    auto client = account_ready_client(account_);
    if (!client) return done(tl::unexpected(std::string("signed_out")));
    asio::co_spawn(runtime_, network_keys_task(std::move(client), std::move(done)), asio::detached);
  }
  void report_abuse(std::vector<uint8_t> host_ticket, std::optional<std::string> claimed, SentDone done) override {
    auto client = account_ready_client(account_);
    if (!client) return done(tl::unexpected(std::string("signed_out")));
    asio::co_spawn(runtime_,
                   abuse_task(std::move(client), account::AbuseReport{std::move(host_ticket), std::move(claimed)},
                              std::move(done)),
                   asio::detached);
  }

private:
  Account& account_;
  asio::any_io_executor runtime_;
  PlainSecretStore store_;
};

CommandResult answer(tl::expected<void, std::string> r) {
  if (!r) return command_failure(std::move(r.error()));
  return json::Value();
}

}  // namespace

void play_request_chime() { (void)media_play_wave(chime_wave().data(), chime_wave().size()); }

std::shared_ptr<HostServices> account_host_services(Account& account, asio::any_io_executor runtime) {
  return std::make_shared<AccountServices>(account, std::move(runtime));
}

std::unique_ptr<Engine> engine_setup(std::weak_ptr<shell::Shell> shell, Account& account,
                                     asio::any_io_executor runtime, std::shared_ptr<IncomingHooks> incoming) {
  App app = app_from_places(std::string(kAppVersion), std::make_shared<ShellEvents>(std::move(shell)));
  app.incoming = incoming ? std::move(incoming) : std::make_shared<MainWindowRequests>();
  app.services = account_host_services(account, std::move(runtime));
  return std::make_unique<Engine>(std::move(app));
}

bool unattended_password_acceptable(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // Characters, not bytes: every byte that does not continue a UTF-8 sequence starts one.
  size_t chars = 0;
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  return chars >= 12;
}

BookOwnerCheck book_owner_check_of(Account& account) {
  return [&account](std::string_view owner) -> tl::expected<std::string, std::string> {
    auto client = account_ready_client(account);
    if (!client) return tl::unexpected(std::string("unauthorized"));
    auto id = account::book_with_lock_a(*client, owner);
    if (!id) return tl::unexpected(std::move(id.error().kind));
    return std::move(*id);
  };
}

namespace {

json::Value blocked_viewer_json(const BlockedViewer& b) {
  json::Value v = json::Object{};
  v.set("id", b.id);
  v.set("name", b.name);
  v.set("device", b.device);
  v.set("since", b.since);
  v.set("reported", b.reported);
  return v;
}

// A stored entry as the address book merges it: "account" is null when the entry has none.
json::Value block_json(const Block& b) {
  json::Value v = json::Object{};
  v.set("id", b.id);
  v.set("key", b.key);
  v.set("viewer_pk", b.viewer_pk);
  v.set("account", b.account ? json::Value(*b.account) : json::Value());
  v.set("device", b.device);
  v.set("since", b.since);
  v.set("reported", b.reported);
  return v;
}

std::optional<std::string> optional_text(const CommandArgs& a, std::string_view key) {
  const json::Value* v = a.value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

void blocked_commands_register(Dispatcher& d, Engine& engine, BookOwnerCheck owner_check) {
  Engine* e = &engine;
  d.set_body("engine_blocked", [e](const CommandArgs&) -> CommandResult {
    auto list = host_blocked_view(*e);
    if (!list) return command_failure(std::move(list.error()));
    json::Value out = json::Array{};
    for (const BlockedViewer& b : *list) out.push(blocked_viewer_json(b));
    return out;
  });
  d.set_body("engine_unblock", [e](const CommandArgs& a) -> CommandResult {
    return answer(host_unblock(*e, a.value("id")->as_string()));
  });
  d.set_body("engine_blocks_export", [e, owner_check](const CommandArgs& a) -> CommandResult {
    auto list = host_blocks_export(*e, optional_text(a, "owner"), owner_check);
    if (!list) return command_failure(std::move(list.error()));
    json::Value out = json::Array{};
    for (const Block& b : *list) out.push(block_json(b));
    return out;
  });
  d.set_body("engine_set_blocks", [e, owner_check](const CommandArgs& a) -> CommandResult {
    auto entries = records::blocks_from_value(*a.value("entries"));
    if (!entries) return command_failure(entries.error().message());
    return answer(host_set_blocks(*e, optional_text(a, "owner"), std::move(*entries), owner_check));
  });
}

OwnerGuard owner_guard_of(Account& account) {
  return [&account](std::string_view account_id,
                    const std::function<void()>& body) -> tl::expected<void, std::string> {
    auto client = account_ready_client(account);
    if (!client) return tl::unexpected(std::string("unauthorized"));
    auto who = account::client_signed_in_account(*client, account_id);
    if (!who) return tl::unexpected(std::move(who.error().kind));
    // The session's guarded step: same account, same generation, a stored refresh token, held while
    // the body runs.
    auto ran = account::book_session_register_view(*client, *who, [&]() -> tl::expected<bool, std::string> {
      body();
      return true;
    });
    if (!ran) return tl::unexpected(std::move(ran.error().kind));
    return {};
  };
}

void grant_commands_register(Dispatcher& d, Engine& engine, OwnerGuard guard) {
  Engine* e = &engine;
  d.set_body("engine_device_grants", [e, guard](const CommandArgs&) -> CommandResult {
    auto listing = host_device_grants(*e, guard);
    if (!listing) return command_failure(std::move(listing.error()));
    return std::move(*listing);
  });
  d.set_body("engine_set_device_grant", [e, guard](const CommandArgs& a) -> CommandResult {
    auto revision = json::from_value<uint64_t>(*a.value("revision"));
    auto perms = json::from_value<std::vector<std::string>>(*a.value("perms"));
    if (!revision || !perms) return command_failure("invalid-device-grant");
    auto listing = host_set_device_grant(*e, a.value("id")->as_string(), *revision, a.value("enabled")->as_bool(),
                                         std::move(*perms), guard);
    if (!listing) return command_failure(std::move(listing.error()));
    return std::move(*listing);
  });
}

asio::awaitable<tl::expected<void, std::string>> request_shown_step(asio::any_io_executor blocking, Engine& engine,
                                                                    std::string req, std::string revision) {
  // The step owns the texts; waiting for the host's lock happens off the runtime's threads.
  std::function<tl::expected<void, std::string>()> step = [e = &engine, req = std::move(req),
                                                           revision = std::move(revision)] {
    return incoming_mark_shown(*e, req, revision);
  };
  auto r = co_await blocking_run(std::move(blocking), std::move(step));
  if (!r) co_return tl::unexpected(std::move(r.error()));
  co_return std::move(*r);
}

// engine_answer's "perms" and "block" (unknown keys of the block ignored).
std::vector<std::string> answer_perms(const CommandArgs& a) {
  std::vector<std::string> perms;
  for (const auto& p : a.value("perms")->as_array()) perms.push_back(p.as_string());
  return perms;
}
std::optional<AnswerBlock> answer_block(const CommandArgs& a) {
  std::optional<AnswerBlock> block;
  if (const json::Value* b = a.value("block"); b && b->is_object()) {
    block.emplace();
    if (const json::Value* r = b->find("report"); r && r->is_bool()) block->report = r->as_bool();
    if (const json::Value* c = b->find("claimed"); c && c->is_string()) block->claimed = c->as_string();
  }
  return block;
}

// engine_answer on the ordinary roads: through the host worker's link, or to the in-process host.
CommandResult engine_answer_ordinary(Engine* e, const CommandArgs& a) {
  std::vector<std::string> perms = answer_perms(a);
  const json::Value* remember = a.value("remember");
  const uint8_t choice = !remember || remember->is_null() ? 2 : remember->as_bool() ? 1 : 0;
  std::optional<AnswerBlock> block = answer_block(a);
  if (ServiceLink* link = service_link_get()) {
    std::optional<bool> given;
    if (choice != 2) given = choice == 1;
    return answer(link->answer_request(a.value("req")->as_string(), a.value("accept")->as_bool(), std::move(perms),
                                       given, block));
  }
  return answer(incoming_answer_native(*e, a.value("req")->as_string(), a.value("accept")->as_bool(),
                                       std::move(perms), choice, std::move(block)));
}

asio::awaitable<CommandResult> engine_answer_task(Engine& engine, asio::any_io_executor blocking,
                                                  HelperAnswerRoad helper_road, CommandArgs a) {
  if (helper_road) {
    // The helper's road waits for the account server, the pill and the worker: off the runtime.
    std::optional<AnswerBlock> block = answer_block(a);
    std::vector<std::string> perms = answer_perms(a);
    std::function<std::optional<tl::expected<void, std::string>>()> step =
        [helper_road, req = a.value("req")->as_string(), accept = a.value("accept")->as_bool(),
         perms = std::move(perms), block = std::move(block)] { return helper_road(req, accept, perms, block); };
    auto taken = co_await blocking_run(std::move(blocking), std::move(step));
    if (!taken) co_return command_failure(std::move(taken.error()));
    if (*taken) co_return answer(std::move(**taken));
  }
  co_return engine_answer_ordinary(&engine, a);
}

void engine_host_stop_all(Engine& engine) {
  host_stop(engine);
  // Hosting ends with every viewer session of the app.
  views_begin_close_all(engine);
}

void engine_commands_register(Dispatcher& d, Engine& engine, std::weak_ptr<shell::Shell> shell,
                              asio::any_io_executor blocking, HelperAnswerRoad helper_road) {
  Engine* e = &engine;
  d.set_body("engine_host_start", [e](const CommandArgs&) -> CommandResult {
    auto r = host_start(*e);
    if (!r) return command_failure(std::move(r.error()));
    return std::move(*r);
  });
  d.set_body("engine_host_stop", [e](const CommandArgs&) -> CommandResult {
    engine_host_stop_all(*e);
    return json::Value();
  });
  d.set_body("engine_end_session", [e](const CommandArgs&) -> CommandResult {
    if (ServiceLink* link = service_link_get()) return answer(link->end_session());
    return answer(native_end_session(*e));
  });
  d.set_body("engine_end_session_if_current", [e](const CommandArgs& a) -> CommandResult {
    if (ServiceLink* link = service_link_get())
      return answer(link->end_session_if_current(a.value("instance")->as_string(), a.value("epoch")->as_string()));
    return answer(native_end_session_if_current(*e, a.value("instance")->as_string(), a.value("epoch")->as_string()));
  });
  d.set_task("engine_answer", [e, blocking, helper_road](CommandArgs a) -> asio::awaitable<CommandResult> {
    co_return co_await engine_answer_task(*e, blocking, helper_road, std::move(a));
  });
  // The main page hears "engine-incoming" only once it has started: what was announced to it before is
  // announced again, or that request would wait unseen until its time ran out.
  d.set_task("incoming_main_listens", [e, blocking](CommandArgs a) -> asio::awaitable<CommandResult> {
    if (a.window() != "main") co_return json::Value(false);
    // The host's lock is waited for off the runtime's threads.
    std::function<bool()> step = [e] {
      if (ServiceLink* link = service_link_get()) return link->main_listens();
      return incoming_main_listens(*e);
    };
    auto r = co_await blocking_run(blocking, std::move(step));
    co_return json::Value(r && *r);
  });
  d.set_task("incoming_request_presented", [e, shell, blocking](CommandArgs a) -> asio::awaitable<CommandResult> {
    if (a.window() != "main") co_return command_failure("request-gone");
    // The toolkit answers on its own thread only: the window's state is read there, this task awaits it.
    std::function<bool(shell::Shell&)> on_screen = [](shell::Shell& s) {
      auto visible = s.window_is_visible("main");
      auto minimized = s.window_is_minimized("main");
      return visible && *visible && minimized && !*minimized;
    };
    auto shown = co_await on_main_thread(shell, std::move(on_screen));
    if (!shown || !*shown || !shell_values().main_window_focused.load()) co_return command_failure("request-gone");
    std::string req = a.value("req")->as_string(), revision = a.value("windowRevision")->as_string();
    if (ServiceLink* link = service_link_get()) co_return answer(link->report_shown(req, revision));
    auto r = co_await request_shown_step(blocking, *e, std::move(req), std::move(revision));
    co_return answer(std::move(r));
  });
  d.set_body("engine_permissions", [](const CommandArgs&) -> CommandResult {
    // Nothing to ask of this system: capture and input need no grant from the person here.
    json::Value v = json::Object{};
    v.set("screen_recording", true);
    v.set("accessibility", true);
    return v;
  });
  d.set_body("engine_ask_permission", [shell](const CommandArgs& a) -> CommandResult {
    const std::string& kind = a.value("kind")->as_string();
    if (kind != "screen_recording" && kind != "accessibility") return command_failure("unknown permission");
    auto s = shell.lock();
    if (!s) return command_failure("no event loop");
    s->post([] {});
    return json::Value();
  });
  d.set_body("engine_set_accept", [e](const CommandArgs& a) -> CommandResult {
    return answer(host_set_switch(*e, HostSwitch::accept_requests, a.value("on")->as_bool()));
  });
  d.set_body("engine_set_allow_agents", [e](const CommandArgs& a) -> CommandResult {
    return answer(host_set_switch(*e, HostSwitch::allow_agents, a.value("on")->as_bool()));
  });
  d.set_body("engine_set_address_mode", [e](const CommandArgs& a) -> CommandResult {
    return answer(host_set_address_mode(*e, a.value("mode")->as_string()));
  });
  d.set_body("engine_returning", [e](const CommandArgs&) -> CommandResult {
    auto list = host_returning(*e);
    if (!list) return command_failure(std::move(list.error()));
    json::Value out = json::Array{};
    for (const ReturningViewer& r : *list) {
      json::Value v = json::Object{};
      v.set("id", r.id);
      v.set("name", r.name);
      v.set("device", r.device);
      v.set("since", r.since);
      out.push(std::move(v));
    }
    return out;
  });
  d.set_body("engine_revoke_returning", [e](const CommandArgs& a) -> CommandResult {
    return answer(host_revoke_returning(*e, a.value("id")->as_string()));
  });
  // The password (or none: cleared) goes to the running host on the blocking pool: setting one derives
  // its verifier, and the credential store may be slow.
  auto set_password = [e, blocking](std::optional<SecretBytes> password) -> asio::awaitable<CommandResult> {
    if (ServiceLink* link = service_link_get()) co_return answer(link->password_call(password));
    auto host = native_running_host(*e);
    if (!host) co_return command_failure(std::move(host.error()));
    HostState* h = *host;
    std::function<tl::expected<void, std::string>()> step = [h, p = std::move(password)]() mutable {
      return set_unattended_password(*h, std::move(p));
    };
    auto r = co_await blocking_run(blocking, std::move(step));
    if (!r) co_return command_failure("password-apply-failed");
    if (!*r) co_return command_failure(std::move(r->error()));
    native_emit_host(*h);
    co_return json::Value();
  };
  d.set_task("engine_set_unattended", [set_password](CommandArgs a) -> asio::awaitable<CommandResult> {
    const std::string& text = a.value("password")->as_string();
    if (!unattended_password_acceptable(text)) co_return command_failure("too short");
    // Named: g++ 12 destroys the temporaries of a co_await expression twice.
    std::optional<SecretBytes> password(std::in_place, text.data(), text.size());
    auto r = co_await set_password(std::move(password));
    co_return r;
  });
  d.set_task("engine_clear_unattended", [set_password](CommandArgs) -> asio::awaitable<CommandResult> {
    std::optional<SecretBytes> none;
    auto r = co_await set_password(std::move(none));
    co_return r;
  });
}

}  // namespace quil::desktop
