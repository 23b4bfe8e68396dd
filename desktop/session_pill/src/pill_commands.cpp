#include "quil/desktop/session_pill/pill_commands.h"

#include <array>

namespace quil::desktop {

namespace {

CommandResult answer_null(tl::expected<void, std::string> r) {
  if (!r) return command_failure(std::move(r.error()));
  return json::Value();
}

std::vector<std::array<double, 5>> region_of(const CommandArgs& a) {
  std::vector<std::array<double, 5>> out;
  for (const json::Value& r : a.value("rectangles")->as_array()) {
    std::array<double, 5> v{};
    for (size_t i = 0; i < 5; ++i) v[i] = r.as_array()[i].number();
    out.push_back(v);
  }
  return out;
}

}  // namespace

tl::expected<void, std::string> pill_show_text(SessionPill& pill, shell::Shell& sh, std::string_view payload) {
  auto parsed = json::parse(payload);
  if (!parsed) return tl::unexpected(parsed.error().message());
  return pill.show(sh, PillRequest{std::move(*parsed), false}, false);
}

void pill_commands_register(Dispatcher& d, std::shared_ptr<SessionPill> pill) {
  d.set_task("show_session_pill", [pill](CommandArgs a) -> asio::awaitable<CommandResult> {
    std::string text = a.value("payload")->as_string();
    std::function<tl::expected<void, std::string>(shell::Shell&)> step = [pill, text](shell::Shell& sh) {
      return pill_show_text(*pill, sh, text);
    };
    auto r = co_await on_main_thread(pill->env().shell, std::move(step));
    if (!r) co_return command_failure(std::move(r.error()));
    co_return answer_null(std::move(*r));
  });
  d.set_task("hide_session_pill", [pill](CommandArgs a) -> asio::awaitable<CommandResult> {
    std::optional<std::string> id;
    if (const json::Value* v = a.value("assistanceId"); v && v->is_string()) id = v->as_string();
    std::function<bool(shell::Shell&)> step = [pill, id](shell::Shell& sh) {
      pill->hide(sh, id);
      return true;
    };
    (void)co_await on_main_thread(pill->env().shell, std::move(step));
    co_return json::Value();
  });
  d.set_body("pill_resize", [pill](const CommandArgs& a) -> CommandResult {
    auto sh = pill->env().shell.lock();
    if (!sh) return command_failure("no pill window");
    auto g = pill->resize(*sh, a.value("open")->as_bool());
    if (!g) return command_failure(std::move(g.error()));
    return g->to_json();
  });
  // The pill's hover test before it folds: X tells no page that a resting pointer is still over it
  // when the window reshapes beneath, so the page asks where the pointer is (null: not known).
  d.set_body("pill_pointer", [pill](const CommandArgs&) -> CommandResult {
    auto sh = pill->env().shell.lock();
    if (!sh) return command_failure("no pill window");
    auto at = window_page_pointer(*sh, "pill");
    if (!at) return json::Value();
    json::Value v = json::Object{};
    v.set("x", at->first);
    v.set("y", at->second);
    return v;
  });
  // The dispatcher has refused other callers with their texts; the region goes to the caller's window.
  for (const char* name : {"pill_input_region", "incoming_input_region"}) {
    d.set_task(name, [pill](CommandArgs a) -> asio::awaitable<CommandResult> {
      std::string label = a.window();
      std::function<tl::expected<void, std::string>(shell::Shell&)> step = [label, rects = region_of(a)](
                                                                               shell::Shell& sh) {
        return window_apply_input_region(sh, label, rects);
      };
      auto r = co_await on_main_thread(pill->env().shell, std::move(step));
      if (!r) co_return command_failure(std::move(r.error()));
      co_return answer_null(std::move(*r));
    });
  }
}

}  // namespace quil::desktop
