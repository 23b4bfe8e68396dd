#pragma once
// The clipboard steps of `act`: clipboard_read tells what the remote clipboard holds (text inline up
// to 204,800 bytes, else kept in a file with its beginning shown; a picture re-encoded as JPEG;
// files by name), and clipboard_write puts a text, a picture file or files of this computer there.
// What the read keeps lies in the session's per-computer download folder; a received picture
// passes through a private folder of the user's own (never a shared temporary folder).
//
//   auto r = clipboard_tool(ctx, std::nullopt, 0, 1366, false);   // {"kind":"text","length":5} + the text
//   auto w = agent_clipboard_write_run(ctx, "hello", {}, {});       // word "text 4f9f2cab"
//
// The write step only starts the transfer; act confirms it with the returned word.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "quil/agent/files.h"
#include "quil/agent/result.h"

namespace quil::agent {

inline constexpr size_t kInlineTextBytes = 204'800;
inline constexpr size_t kTextBeginningChars = 2048;
inline constexpr uint64_t kClipboardPollUs = 50'000;
inline constexpr uint64_t kPictureWaitUs = 20'000'000;
inline constexpr uint8_t kPictureQuality = 80;

struct StepRefusal {
  ToolErrorCode code;
  std::string message;
};

struct ClipboardReadOk {
  json::Value details;
  json::Value content;  // one text or image content item
};
using ClipboardStepResult = tl::expected<ClipboardReadOk, StepRefusal>;

struct ClipboardWriteOk {
  json::Value details;
  std::string word;  // what the remote clipboard reports once it holds the content
};
using ClipboardWriteResult = tl::expected<ClipboardWriteOk, StepRefusal>;

// clipboard_read: waits up to `wait_ms` for a sequence above `after` (when given), then reads.
ClipboardStepResult clipboard_tool(const RunContext& ctx, std::optional<uint64_t> after, uint64_t wait_ms,
                                   uint32_t max_side, bool save);

// clipboard_write: the first given of text, image path, file paths.
ClipboardWriteResult agent_clipboard_write_run(const RunContext& ctx, const std::optional<std::string>& text,
                                               const std::optional<std::string>& image_path,
                                               const std::optional<std::vector<std::string>>& file_paths);

// Writes `bytes` into a new file "{stem}.{ext}" in `folder` (" (2)", " (3)", ... before the
// extension when the name is taken): created exclusively, never through a link. Its path, or the error.
tl::expected<std::filesystem::path, std::string> write_new_file(const std::filesystem::path& folder,
                                                                const std::string& stem, const std::string& ext,
                                                                std::string_view bytes);

}  // namespace quil::agent
