#include "assistance_commands.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <thread>

#include "quil/account/api.h"
#include "quil/desktop/engine/assistance_answer.h"
#include "quil/desktop/engine/assistance_report.h"
#include "quil/desktop/engine/service_assistance.h"
#include "quil/desktop/engine/service_link.h"
#include "quil/desktop/lib/app.h"
#include "quil/platform/http.h"

namespace quil::desktop {

namespace {

CommandResult from(AssistanceResult r) {
  if (!r) return command_failure(std::move(r.error()));
  return std::move(*r);
}

// GET <base>/v1/assistance/capabilities: {"guest_v1": bool, "ttl_seconds": integer}.
asio::awaitable<tl::expected<std::pair<bool, json::Value>, std::string>> fetch_capabilities(AssistanceCommands& c,
                                                                                           std::string base) {
  using Out = tl::expected<std::pair<bool, json::Value>, std::string>;
  http::ClientSettings s;
  s.user_agent = account::api_user_agent(c.version);
  s.total_timeout = std::chrono::seconds(10);
  s.ca_file = c.ca_file;
  s.max_body = size_t{64} << 10;
  auto client = http::HttpClient::create(std::move(s));
  if (!client) co_return Out(tl::unexpect, std::string("network"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.method = "GET";
  req.url = base + "/v1/assistance/capabilities";
  auto reply = co_await client->send(std::move(req));
  if (!reply) co_return Out(tl::unexpect, std::string("network"));
  if (reply->status() < 200 || reply->status() > 299) co_return Out(tl::unexpect, std::string("unavailable"));
  auto body = co_await reply->read_all();
  if (!body) co_return Out(tl::unexpect, std::string("network"));
  auto doc = json::parse(*body);
  if (!doc || !doc->is_object()) co_return Out(tl::unexpect, std::string("network"));
  const json::Value* guest = doc->find("guest_v1");
  const json::Value* ttl = doc->find("ttl_seconds");
  if (!guest || !guest->is_bool() || !ttl || !(ttl->is_u64() || ttl->is_i64()))
    co_return Out(tl::unexpect, std::string("network"));
  co_return Out(std::pair<bool, json::Value>{guest->as_bool(), *ttl});
}

// Runs one blocking step of the flow on `blocking`; the awaited answer. The step goes on to its end
// even when the command's task is gone. (Not a coroutine itself: the step is copied into the
// initiation, never held by a temporary of the awaiting expression.)
asio::awaitable<AssistanceResult> on_blocking(asio::any_io_executor blocking,
                                              const std::function<AssistanceResult()>& step) {
  auto init = [blocking, step](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    asio::post(blocking, [h, step] {
      AssistanceResult r = step();
      auto ex = asio::get_associated_executor(*h);
      asio::post(ex, [h, r = std::move(r)]() mutable { std::move(*h)(std::move(r)); });
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(AssistanceResult)>(init, asio::use_awaitable);
}

// The shell's windows for the flow. Calls come from the main thread (the pill's confirmation) and
// from the flow's own threads (the start, the stops).
class ShellAssistanceWindows final : public AssistanceWindows {
public:
  ShellAssistanceWindows(std::weak_ptr<shell::Shell> shell, std::shared_ptr<SessionPill> pill)
      : shell_(std::move(shell)), pill_(std::move(pill)), main_(std::this_thread::get_id()) {}

  bool window_visible(std::string_view label) override {
    return on_main<bool>(false, [label = std::string(label)](shell::Shell& s) {
      auto v = s.window_is_visible(label);
      return v && *v;
    });
  }
  std::optional<uint64_t> window_handle(std::string_view label) override {
    return on_main<std::optional<uint64_t>>(std::nullopt, [label = std::string(label)](shell::Shell& s) {
      const uint64_t xid = s.has_window(label) ? s.window_xid(label) : 0;
      return xid ? std::optional<uint64_t>(xid) : std::nullopt;
    });
  }
  void session_pill_hide(std::string_view assistance_id) override {
    on_main<bool>(false, [pill = pill_, id = std::string(assistance_id)](shell::Shell& s) {
      if (pill) pill->hide(s, id);
      return true;
    });
  }
  void main_window_hide() override {
    on_main<bool>(false, [](shell::Shell& s) {
      // A window hidden where no tray shows the icon could not be brought back: it stays, and the
      // next close (the help over) quits.
      if (!shell_values().tray_host.load()) return true;
      return s.window_hide("main").has_value();
    });
  }
  tl::expected<void, std::string> session_pill_show(const json::Value& payload) override {
    using Shown = tl::expected<void, std::string>;
    return on_main<Shown>(tl::unexpected(std::string("assistance-indicator-unavailable")),
                          [pill = pill_, payload](shell::Shell& s) -> Shown {
                            if (!pill) return tl::unexpected(std::string("assistance-indicator-unavailable"));
                            return pill->show(s, {payload, false}, false);
                          });
  }
  void main_window_minimize() override {
    on_main<bool>(false, [](shell::Shell& s) { return s.window_minimize("main").has_value(); });
  }

private:
  // `step` on the main thread: at once there, else posted and awaited. No shell, or a step the shell
  // drops unrun (its loop is over): `otherwise`.
  template <class T>
  T on_main(T otherwise, std::function<T(shell::Shell&)> step) {
    auto sh = shell_.lock();
    if (!sh) return otherwise;
    if (std::this_thread::get_id() == main_) return step(*sh);
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> reply = answer->get_future();
    sh->post([weak = shell_, answer, step = std::move(step)] {
      if (auto live = weak.lock()) answer->set_value(step(*live));
    });
    sh.reset();
    try {
      return reply.get();
    } catch (const std::future_error&) {
      return otherwise;
    }
  }

  std::weak_ptr<shell::Shell> shell_;
  std::shared_ptr<SessionPill> pill_;
  const std::thread::id main_;
};

}  // namespace

AssistanceAppPtr assistance_flow(AssistanceCommands& c) {
  std::lock_guard l(c.flow_m);
  if (c.flow && !c.flow->link) {
    if (ServiceLink* link = service_link_get()) {
      // The link lives as long as the process: the flow hosts through it from now on. Tasks of the
      // flow before it keep their copy and its task count.
      auto through = std::make_shared<AssistanceApp>(*c.flow);
      through->link = link;
      c.flow = std::move(through);
    }
  }
  return c.flow;
}

HelperAnswerRoad assistance_helper_road(std::shared_ptr<AssistanceCommands> c) {
  return [c](std::string req, bool accept, std::vector<std::string> perms, std::optional<AnswerBlock> block)
             -> std::optional<tl::expected<void, std::string>> {
    AssistanceAppPtr flow = assistance_flow(*c);
    if (!flow) return std::nullopt;
    return answer_helper_if_assistance(flow, req, accept, std::move(perms), block);
  };
}

SessionPill::CurrentCheck assistance_indicator_check(std::shared_ptr<AssistanceCommands> c) {
  // Weak: the pill belongs to the flow's windows, which the commands own; a strong hold here would be
  // a ring that keeps the engine's remote-help state alive past the program's end.
  return [weak = std::weak_ptr<AssistanceCommands>(c)](const std::optional<std::string>& id, bool ended) {
    auto commands = weak.lock();
    if (!commands) return !id;
    AssistanceAppPtr flow = assistance_flow(*commands);
    return flow ? assistance_indicator_current(*flow, id, ended) : !id;
  };
}

std::shared_ptr<AssistanceWindows> assistance_shell_windows(std::weak_ptr<shell::Shell> shell,
                                                            std::shared_ptr<SessionPill> pill) {
  return std::make_shared<ShellAssistanceWindows>(std::move(shell), std::move(pill));
}

void assistance_commands_register(Dispatcher& d, std::shared_ptr<AssistanceCommands> c) {
  d.set_task("assistance_capabilities", [c](CommandArgs) -> asio::awaitable<CommandResult> {
    auto base = c->api_base ? c->api_base() : std::nullopt;
    if (!base) {
      json::Value v = json::Object{};
      v.set("available", false);
      co_return v;
    }
    auto record = co_await fetch_capabilities(*c, *base);
    if (!record) co_return command_failure(std::move(record.error()));
    // Where the host service hosts, remote help runs through its worker: the link is made now if this
    // run has none, and the worker must offer remote help (a link made a moment ago is given its
    // first status). Any failure only means "not available".
    bool worker = true;
    if (ServiceLink* link = service_link_init(c->engine.app, LinkPurpose::assistance)) {
      if (c->worker_offers_assistance) {
        worker = co_await c->worker_offers_assistance();
      } else {
        const std::function<AssistanceResult()> wait = [link]() -> AssistanceResult {
          if (auto ok = service_assistance_supported(*link); !ok) return tl::unexpected(std::move(ok.error()));
          return json::Value(true);
        };
        worker = (co_await on_blocking(c->blocking, wait)).has_value();
      }
    }
    json::Value v = json::Object{};
    v.set("available", record->first && worker);
    v.set("ttl_seconds", std::move(record->second));
    co_return v;
  });
  d.set_task("assistance_start", [c](CommandArgs) -> asio::awaitable<CommandResult> {
    // With the host-service link (made here if this run has none and the service is installed) the
    // flow prepares through the host worker; else it hosts here.
    const std::function<AssistanceResult()> step = [c]() -> AssistanceResult {
      service_link_init(c->engine.app, LinkPurpose::assistance);
      AssistanceAppPtr flow = assistance_flow(*c);
      if (!flow) return tl::unexpected(std::string("assistance-unavailable"));
      return assistance_start_local(flow);
    };
    AssistanceResult r = co_await on_blocking(c->blocking, step);
    co_return from(std::move(r));
  });
  d.set_task("assistance_end", [c](CommandArgs a) -> asio::awaitable<CommandResult> {
    AssistanceAppPtr flow = assistance_flow(*c);
    if (!flow) co_return json::Value();
    const std::string window = a.window();
    const std::function<AssistanceResult()> step = [flow, window]() -> AssistanceResult {
      auto ended = assistance_end(flow, window);
      if (!ended) return tl::unexpected(std::move(ended.error()));
      return json::Value();
    };
    AssistanceResult r = co_await on_blocking(c->blocking, step);
    co_return from(std::move(r));
  });
  d.set_body("assistance_status", [c](const CommandArgs&) -> CommandResult {
    AssistanceAppPtr flow = assistance_flow(*c);
    if (!flow) return *json::parse(R"({"state":"idle"})");
    return assistance_status_snapshot(*flow);
  });
  d.set_task("assistance_report", [c](CommandArgs a) -> asio::awaitable<CommandResult> {
    AssistanceAppPtr flow = assistance_flow(*c);
    if (!flow) co_return command_failure("assistance-not-found");
    std::optional<std::string> claimed;
    if (const json::Value* v = a.value("claimed"); v && v->is_string()) claimed = v->as_string();
    const std::function<AssistanceResult()> step = [flow, window = a.window(), id = a.value("id")->as_string(),
                                                    claimed, details = a.value("details")->as_string()] {
      return assistance_report(*flow, window, id, claimed, details);
    };
    AssistanceResult r = co_await on_blocking(c->blocking, step);
    co_return from(std::move(r));
  });
  d.set_body("assistance_indicator", [c](const CommandArgs& a) -> CommandResult {
    AssistanceAppPtr flow = assistance_flow(*c);
    if (!flow) return command_failure("assistance-not-found");
    auto touched = assistance_indicator_touch(*flow, a.window(), a.value("id")->as_string());
    if (!touched) return command_failure(std::move(touched.error()));
    return json::Value();
  });
}

}  // namespace quil::desktop
