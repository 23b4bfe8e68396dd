#include "view_commands.h"

#include <fstream>
#include <iterator>

#include "blocking.h"
#include "quil/desktop/engine/assistance_join.h"
#include "quil/media/resample.h"
#include "quil/platform/desktop_session.h"
#include "quil/platform/picture_codec.h"
#include "quil/records/desktop/front_end.h"

namespace quil::desktop {
namespace {

CommandResult done(const tl::expected<void, std::string>& r) {
  if (!r) return command_failure(r.error());
  return json::Value();
}

const std::string& text(const CommandArgs& a, std::string_view key) { return a.value(key)->as_string(); }

std::optional<bool> flag(const CommandArgs& a, std::string_view key) {
  const json::Value* v = a.value(key);
  if (!v || v->is_null()) return std::nullopt;
  return v->as_bool();
}

}  // namespace

std::vector<uint8_t> own_wallpaper_jpeg(const std::filesystem::path& file, size_t capacity) {
  constexpr uintmax_t kFileMax = 64ull << 20;
  constexpr int kSide = 480;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec || size == 0 || size > kFileMax) return {};
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
  auto pic = picture::decode(bytes.data(), bytes.size());
  if (!pic) return {};
  const bool portrait = pic->height > pic->width;
  int w = std::min(pic->width, portrait ? int(int64_t(pic->width) * kSide / pic->height) : kSide);
  int h = std::min(pic->height, portrait ? kSide : int(int64_t(pic->height) * kSide / pic->width));
  w = std::max(w, 1);
  h = std::max(h, 1);
  std::vector<uint8_t> small(size_t(w) * size_t(h) * 4), tmp(size_t(w) * size_t(pic->height) * 4);
  std::vector<media::ResampleTap> ht(static_cast<size_t>(w)), vt(static_cast<size_t>(h));
  media::cap_resample_weights(pic->width, w, ht.data());
  media::cap_resample_weights(pic->height, h, vt.data());
  media::cap_resample_bgra(pic->pixels.data(), pic->width, pic->height, pic->width * 4, small.data(), w, h, tmp.data(),
                           ht.data(), vt.data());
  for (int quality : {80, 65, 50}) {
    std::vector<uint8_t> jpeg;
    if (!picture::encode(small.data(), w, h, quality, &jpeg)) return {};
    // Kept only whole and only as a JPEG: a picture that does not fit gives none, not a part.
    if (jpeg.size() >= 3 && jpeg.size() <= capacity && jpeg[0] == 0xFF && jpeg[1] == 0xD8 && jpeg[2] == 0xFF)
      return jpeg;
  }
  return {};
}

void view_commands_register(Dispatcher& d, Engine& engine, asio::any_io_executor blocking, ConnectAccountSource account,
                            TabClosed tab_closed, JoinClientSource join_client) {
  Engine* e = &engine;
  d.set_task("engine_connect", [e, account, &d](CommandArgs a) -> asio::awaitable<CommandResult> {
    ConnectArgs c;
    c.attempt_id = text(a, "attemptId");
    c.address = text(a, "address");
    if (const json::Value* p = a.value("password"); p && p->is_string())
      c.password = SecretBytes(p->as_string().data(), p->as_string().size());
    c.relay = flag(a, "relay");
    if (const json::Value* p = a.value("pair"); p && !p->is_null()) {
      auto pair = json::from_value<records::PairArg>(*p);
      if (!pair) co_return command_failure(pair.error().message());
      c.pair.emplace(std::move(pair->secret), std::move(pair->host_key));
    }
    if (const json::Value* v = a.value("agent"); v && v->is_string()) c.agent = v->as_string();
    if (const json::Value* v = a.value("computer"); v && v->is_string()) c.computer = v->as_string();
    c.password_probe = flag(a, "passwordProbe").value_or(false);
    if (auto channel = d.channel(a, "onState"))
      c.on_state = [channel = *channel](const json::Value& m) mutable { channel.send(m); };
    std::shared_ptr<ConnectAccount> side = account();
    auto r = co_await engine_connect(*e, std::move(side), std::move(c));
    if (!r) co_return command_failure(r.error());
    co_return json::Value(*r);
  });
  d.set_task("engine_assistance_connect", [e, account, join_client, &d](CommandArgs a) -> asio::awaitable<CommandResult> {
    JoinArgs j{text(a, "attemptId"), text(a, "code"), flag(a, "relay"), {}};
    if (auto channel = d.channel(a, "onState"))
      j.on_state = [channel = *channel](const json::Value& m) mutable { channel.send(m); };
    std::shared_ptr<account::AccountClient> client = join_client ? join_client() : nullptr;
    auto r = co_await engine_assistance_connect(*e, std::move(client), account(), std::move(j));
    if (!r) co_return command_failure(r.error());
    co_return json::Value(*r);
  });
  d.set_task("engine_close", [e, tab_closed](CommandArgs a) -> asio::awaitable<CommandResult> {
    if (tab_closed) tab_closed(text(a, "id"));
    co_return done(views_close_wait(*e, text(a, "id"), std::nullopt, nullptr));
  });
  d.set_body("engine_control", [e](const CommandArgs& a) {
    return done(native_session_control(*e, text(a, "id"), text(a, "key"), text(a, "value")));
  });
  d.set_body("engine_surface", [e](const CommandArgs& a) -> CommandResult {
    auto rect = records::optional_arg<records::Rect>(a.value("rect"));
    if (!rect) return command_failure(rect.error().message());
    return done(native_place_view(*e, text(a, "id"), *rect));
  });
  d.set_body("engine_overlays", [e](const CommandArgs& a) -> CommandResult {
    auto holes = records::overlays_from_value(*a.value("holes"));
    if (!holes) return command_failure(holes.error().message());
    return done(native_set_overlays(*e, *holes, a.value("dim")->as_bool()));
  });
  d.set_body("engine_views", [e](const CommandArgs&) -> CommandResult { return native_views_list(*e); });
  d.set_body("engine_follow", [e, &d](const CommandArgs& a) -> CommandResult {
    auto channel = d.channel(a, "onState");
    if (!channel) return command_failure("no channel");
    return done(native_view_follow(*e, text(a, "id"), [channel = *channel](const json::Value& m) mutable { channel.send(m); }));
  });
  d.set_body("engine_focus", [e](const CommandArgs& a) { return done(native_focus_view(*e, text(a, "id"))); });
  d.set_body("engine_stats", [e](const CommandArgs& a) -> CommandResult {
    auto s = native_session_stats(*e, text(a, "id"));
    if (!s) return command_failure(s.error());
    return json::to_value(*s);
  });
  d.set_body("engine_session_options", [e](const CommandArgs& a) -> CommandResult {
    SessionOptions o;
    o.view_only = flag(a, "viewOnly");
    o.clipboard = flag(a, "clipboard");
    o.game_mouse = flag(a, "gameMouse");
    if (const json::Value* v = a.value("scroll"); v && !v->is_null()) o.scroll = json::from_value<double>(*v).value_or(1.0);
    if (const json::Value* v = a.value("smooth"); v && !v->is_null()) o.smooth = json::from_value<int32_t>(*v).value_or(0);
    return done(native_session_options(*e, text(a, "id"), o));
  });
  d.set_body("engine_files_save", [e](const CommandArgs& a) -> CommandResult {
    auto offer = json::from_value<uint32_t>(*a.value("offer"));
    if (!offer) return command_failure(offer.error().message());
    auto r = native_files_save(*e, text(a, "id"), *offer);
    if (!r) return command_failure(r.error());
    return json::Value(*r);
  });
  d.set_body("engine_files_cancel", [e](const CommandArgs& a) -> CommandResult {
    auto save = json::from_value<int32_t>(*a.value("save"));
    if (!save) return command_failure(save.error().message());
    return done(native_files_cancel(*e, text(a, "id"), *save));
  });
  d.set_body("engine_pair_address", [](const CommandArgs& a) -> CommandResult {
    auto r = native_pair_address(text(a, "secret"));
    if (!r) return command_failure(r.error());
    return json::to_value(*r);
  });
  d.set_body("engine_reveal_saved", [e](const CommandArgs& a) { return done(native_reveal_saved(*e, text(a, "path"))); });
  d.set_body("engine_config", [](const CommandArgs&) -> CommandResult {
    // No picture composition of its own is named: the key stays out of the answer.
    return json::to_value(records::EngineConfig{true, true, true, std::nullopt});
  });
  d.set_task("engine_snapshot", [e, blocking](CommandArgs a) -> asio::awaitable<CommandResult> {
    std::string id = text(a, "id");
    // The wait for the UI thread (at most 2 s) must not hold a runtime thread.
    // A named step: g++ 12 destroys the temporaries of a co_await expression twice.
    std::function<tl::expected<std::optional<std::string>, std::string>()> step = [e, id = std::move(id)] {
      return native_view_wallpaper(*e, id);
    };
    auto r = co_await blocking_run(blocking, std::move(step));
    if (!r) co_return command_failure(r.error());
    if (!*r) co_return command_failure(r->error());
    if (!**r) co_return json::Value();
    co_return json::Value(std::move(***r));
  });
  d.set_task("engine_own_wallpaper", [blocking](CommandArgs) -> asio::awaitable<CommandResult> {
    // Reading and encoding the picture is slow work: on the blocking pool.
    std::function<std::vector<uint8_t>()> step = [] {
      auto file = session::background_picture_file();
      return file ? own_wallpaper_jpeg(*file, kOwnWallpaperMax) : std::vector<uint8_t>{};
    };
    auto r = co_await blocking_run(blocking, std::move(step));
    if (!r) co_return command_failure(r.error());
    if (r->empty()) co_return json::Value();
    co_return json::Value(picture_text(*r));
  });
  d.set_task("engine_assistance_cancel", [e](CommandArgs a) -> asio::awaitable<CommandResult> {
    auto r = co_await engine_assistance_cancel(*e, text(a, "attemptId"));
    co_return done(r);
  });
  d.set_body("engine_reveal_log", [e](const CommandArgs&) { return done(native_reveal_log(*e)); });
}

}  // namespace quil::desktop
