#include "shell_views.h"

#include "quil/platform/desktop_session.h"

namespace quil::desktop {
namespace {

class ShellViews final : public ViewShell {
public:
  explicit ShellViews(std::weak_ptr<shell::Shell> s) : shell_(std::move(s)) {}
  tl::expected<void, std::string> post(std::function<void()> fn) override {
    auto s = shell_.lock();
    if (!s) return tl::unexpected(std::string("no event loop"));
    s->post(std::move(fn));
    return {};
  }
  std::optional<uint64_t> main_window() override {
    auto s = shell_.lock();
    if (!s) return std::nullopt;
    const uint64_t xid = s->window_xid("main");
    if (xid == 0) return std::nullopt;
    return xid;
  }
  tl::expected<void, std::string> show_item(const std::filesystem::path& file) override {
    return session::show_item(file);
  }
  PageMapping page_mapping() override {
    auto s = shell_.lock();
    if (!s) return {};
    auto p = s->window_page_place("main");
    if (!p) return {};
    return {p->x, p->y, p->ratio};
  }
  void redraw_page(double x, double y, double width, double height) override {
    if (auto s = shell_.lock()) s->window_redraw_page("main", x, y, width, height);
  }

private:
  std::weak_ptr<shell::Shell> shell_;
};

}  // namespace

std::shared_ptr<ViewShell> shell_views(std::weak_ptr<shell::Shell> shell) {
  return std::make_shared<ShellViews>(std::move(shell));
}

}  // namespace quil::desktop
