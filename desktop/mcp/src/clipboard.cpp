#include "quil/agent/clipboard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quil/agent/field.h"
#include "quil/agent/journal.h"
#include "quil/agent/paths.h"
#include "quil/base/clock.h"
#include "quil/desktop/lib/steps.h"
#include "quil/platform/places.h"
#include "quil/platform/private_dir.h"
#include "unicode.h"

namespace quil::agent {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kPictureRoom = 64u << 20;

StepRefusal refuse(ToolErrorCode code, std::string message) { return StepRefusal{code, std::move(message)}; }

uint64_t chars_of(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) unicode::next_code_point(text, i);
  return n;
}

std::string first_chars(std::string_view text, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < text.size(); ++k) unicode::next_code_point(text, i);
  return std::string(text.substr(0, i));
}

// The whole of a small file, read without following a link.
tl::expected<std::string, std::string> read_small_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return tl::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > kPictureRoom) {
      ::close(fd);
      return tl::unexpected(std::string("the picture is larger than 64 MiB"));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// A fresh folder of this user's own for a received picture: "quilmar-clip-{pid}-{offer}-" and a
// random part, in the private runtime folder.
tl::expected<fs::path, std::string> picture_folder(uint32_t offer) {
  const fs::path base = places::user_temp_dir();
  if (auto ok = files::ensure_private_dir(base); !ok) return tl::unexpected(base.string() + ": " + std::strerror(ok.error()));
  std::string t = (base / ("quilmar-clip-" + std::to_string(::getpid()) + "-" + std::to_string(offer) + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) return tl::unexpected(std::string(std::strerror(errno)));
  return fs::path(t);
}

ClipboardStepResult read_picture(const RunContext& ctx, const RemoteClipboardState& st, uint32_t max_side, bool save) {
  auto tmp = picture_folder(st.offer);
  if (!tmp) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, tmp.error()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{*tmp};

  AgentTransfers& table = *ctx.roots.transfers;
  const std::string id = table.create(ctx.session, false, st.offer, std::nullopt, TransferState::in_progress, *tmp, 1);
  auto save_id = ctx.host->save_files(ctx.session, st.offer, *tmp);
  if (!save_id) {
    table.set_state(id, TransferState::failed);
    return tl::unexpected(refuse(ToolErrorCode::clipboard_disabled, "the host does not give its clipboard"));
  }
  if (!table.update(id, *save_id)) ctx.host->cancel_save(ctx.session, *save_id);
  auto t = files_transfer_wait(ctx, id, kPictureWaitUs);
  if (!t) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, "lost"));
  if (t->state != TransferState::done || !t->path) {
    // A save still under way is stopped: its folder goes now, and the session would never go idle.
    if (transfer_running(t->state)) {
      ctx.host->cancel_save(ctx.session, *save_id);
      table.set_state(id, TransferState::cancelled);
    }
    return tl::unexpected(refuse(ToolErrorCode::transfer_failed, "the picture did not come within 20 s"));
  }
  // Only a file the save put into the folder is read.
  const fs::path received = *t->path;
  const auto folder = fs::weakly_canonical(*tmp);
  std::error_code ec;
  const auto where = fs::weakly_canonical(received.parent_path(), ec);
  if (ec || !path_inside(where, folder))
    return tl::unexpected(refuse(ToolErrorCode::transfer_failed, "the picture did not land in its folder"));
  auto bytes = read_small_file(received);
  if (!bytes) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, bytes.error()));
  auto scaled = ctx.host->rescale_picture(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), max_side,
      kPictureQuality);
  if (!scaled) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, "not a picture"));

  json::Value details = json::Object{};
  details.set("kind", json::Value("picture"));
  details.set("width", json::Value(uint64_t(scaled->width)));
  details.set("height", json::Value(uint64_t(scaled->height)));
  if (save) {
    const fs::path keep = ctx.roots.download_dir / files_computer_folder(ctx.roots.computer_name);
    fs::create_directories(keep, ec);
    if (auto copy = write_new_file(keep, "clipboard-" + journal_time_stamp(), "png", *bytes)) {
      // The picture came and was kept: an unmarked copy is said, not taken back from the agent.
      auto marked = table.mark(*copy);
      details.set("file", json::Value(copy->string()));
      if (auto note = desktop::mcp_download_origin_note(marked ? std::nullopt : std::optional(marked.error())))
        details.set("note", json::Value(*note));
    }
  }
  return ClipboardReadOk{std::move(details), tool_image_content(scaled->jpeg, "image/jpeg")};
}

}  // namespace

tl::expected<fs::path, std::string> write_new_file(const fs::path& folder, const std::string& stem,
                                                   const std::string& ext, std::string_view bytes) {
  for (int n = 1; n <= 100; ++n) {
    const fs::path p = folder / (stem + (n == 1 ? "" : " (" + std::to_string(n) + ")") + "." + ext);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(p.c_str());
        return tl::unexpected(std::string(std::strerror(err)));
      }
      at += size_t(w);
    }
    if (::close(fd) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return p;
  }
  return tl::unexpected(std::string("no free name for ") + stem + "." + ext);
}

ClipboardStepResult clipboard_tool(const RunContext& ctx, std::optional<uint64_t> after, uint64_t wait_ms,
                                   uint32_t max_side, bool save) {
  const uint64_t deadline = mono_us() + wait_ms * 1000;
  std::optional<RemoteClipboardState> st;
  while (true) {
    st = ctx.host->view_status(ctx.session);
    if (!st) return tl::unexpected(refuse(ToolErrorCode::session_closed, "the session is over"));
    const uint64_t now = mono_us();
    if (!after || st->sequence > *after || now >= deadline) break;
    ctx.wait(std::min(kClipboardPollUs, deadline - now), nullptr, 0);
  }
  const uint8_t kind = st->kind <= 3 ? st->kind : 0;
  json::Value details = json::Object{};
  if (kind == 0) {
    details.set("kind", json::Value("empty"));
    return ClipboardReadOk{std::move(details), tool_text_content("The remote clipboard is empty.")};
  }
  if (!st->fresh)
    return tl::unexpected(refuse(ToolErrorCode::clipboard_not_fresh,
                                 "the remote clipboard holds something copied before you took control or in a pause; "
                                 "copy it again"));
  if (kind == 1) {
    const uint64_t length = chars_of(st->text);
    details.set("kind", json::Value("text"));
    details.set("length", json::Value(length));
    if (st->text.size() <= kInlineTextBytes) return ClipboardReadOk{std::move(details), tool_text_content(st->text)};
    const fs::path folder = ctx.roots.download_dir / files_computer_folder(ctx.roots.computer_name);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, ec.message()));
    auto file = write_new_file(folder, "clipboard-" + journal_time_stamp(), "txt", st->text);
    if (!file) return tl::unexpected(refuse(ToolErrorCode::transfer_failed, file.error()));
    details.set("file", json::Value(file->string()));
    return ClipboardReadOk{std::move(details),
                         tool_text_content("The clipboard holds " + std::to_string(length) + " characters; all of it is in " +
                                           file->string() + ". Its beginning:\n" +
                                           first_chars(st->text, kTextBeginningChars))};
  }
  if (kind == 2) return read_picture(ctx, *st, max_side, save);

  details.set("kind", json::Value("files"));
  if (st->text.empty()) {
    details.set("yours", json::Value(true));
    return ClipboardReadOk{std::move(details), tool_text_content("The remote clipboard holds the files you uploaded; "
                                                               "nothing was copied there since.")};
  }
  auto parsed = json::parse(st->text);
  json::Value items =
      desktop::json_items_copy(parsed ? std::optional(std::move(*parsed)) : std::nullopt).value_or(json::Array{});
  std::vector<std::string> names;
  if (const json::Array* a = items.if_array())
    for (const auto& e : *a)
      if (const json::Value* n = e.find("name"); n && n->is_string()) names.push_back(n->as_string());
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  details.set("items", std::move(items));
  return ClipboardReadOk{std::move(details),
                       tool_text_content(std::to_string(names.size()) + " item(s) copied there: " + joined +
                                         ". download_files saves them on this computer.")};
}

ClipboardWriteResult agent_clipboard_write_run(const RunContext& ctx, const std::optional<std::string>& text,
                                               const std::optional<std::string>& image_path,
                                               const std::optional<std::vector<std::string>>& file_paths) {
  json::Value details = json::Object{};
  if (text) {
    if (!ctx.host->send_request(ctx.session, *text))
      return tl::unexpected(
          refuse(ToolErrorCode::clipboard_disabled, "the host does not take the clipboard in this session"));
    details.set("kind", json::Value("text"));
    details.set("length", json::Value(chars_of(*text)));
    return ClipboardWriteOk{std::move(details), text_confirmation_word(*text)};
  }
  if (!image_path && !file_paths)
    return tl::unexpected(refuse(ToolErrorCode::bad_request, "give text, image_path or file_paths"));
  const std::vector<std::string> given = image_path ? std::vector<std::string>{*image_path} : *file_paths;
  std::vector<std::string> checked;
  for (const auto& p : given) {
    auto c = files_check_upload_paths(p, ctx.roots.upload_roots, ctx.roots.home);
    if (!c) return tl::unexpected(refuse(ToolErrorCode::path_not_allowed, c.error()));
    checked.push_back(c->string());
  }
  auto offer = ctx.host->offer_files(ctx.session, checked, image_path.has_value(), std::nullopt);
  if (!offer)
    return tl::unexpected(
        refuse(ToolErrorCode::files_disabled, "the host does not take files or pictures in this session"));
  if (image_path) {
    details.set("kind", json::Value("picture"));
    details.set("offer", json::Value(uint64_t(*offer)));
  } else {
    const std::string id = ctx.roots.transfers->create(ctx.session, true, *offer, std::nullopt,
                                                       TransferState::ready_to_paste, std::nullopt, checked.size());
    details.set("kind", json::Value("files"));
    details.set("items", json::Value(uint64_t(checked.size())));
    details.set("transfer", json::Value(id));
  }
  return ClipboardWriteOk{std::move(details), offer_confirmation_word(*offer)};
}

}  // namespace quil::agent
