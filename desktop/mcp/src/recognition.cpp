#include "quil/agent/recognition.h"

#include "quil/agent/helpers.h"

#include <array>
#include <utility>

namespace quil::agent {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<Pair, 16> kBundles{{
    {"/Cursor.app/", "cursor"},
    {"/Windsurf.app/", "windsurf"},
    {"/Visual Studio Code.app/", "vscode"},
    {"/Visual Studio Code - Insiders.app/", "vscode"},
    {"/Zed.app/", "zed"},
    {"/Zed Preview.app/", "zed"},
    {"/Trae.app/", "trae"},
    {"/Kiro.app/", "kiro"},
    {"/Warp.app/", "warp"},
    {"/LM Studio.app/", "lm-studio"},
    {"/ChatGPT.app/", "chatgpt"},
    {"/Perplexity.app/", "perplexity"},
    {"/Raycast.app/", "raycast"},
    {"/Goose.app/", "goose"},
    {"/JetBrains/", "jetbrains"},
    {"/Android Studio.app/", "jetbrains"},
}};

constexpr std::array<Pair, 14> kWindowsInstalls{{
    {"\\anthropicclaude\\", "claude-ai"},
    {"\\windowsapps\\claude_", "claude-ai"},
    {"\\programs\\cursor\\", "cursor"},
    {"\\programs\\windsurf\\", "windsurf"},
    {"\\microsoft vs code\\", "vscode"},
    {"\\microsoft vs code insiders\\", "vscode"},
    {"\\programs\\zed\\", "zed"},
    {"\\programs\\trae\\", "trae"},
    {"\\programs\\kiro\\", "kiro"},
    {"\\programs\\lm studio\\", "lm-studio"},
    {"\\windowsapps\\openai.chatgpt", "chatgpt"},
    {"\\programs\\perplexity\\", "perplexity"},
    {"\\programs\\goose\\", "goose"},
    {"\\jetbrains\\", "jetbrains"},
}};

constexpr std::array<std::string_view, 9> kJetBrainsIdes{"IntelliJ IDEA", "PyCharm", "WebStorm", "GoLand",
                                                         "Rider",         "CLion",   "PhpStorm", "RubyMine",
                                                         "RustRover"};

constexpr std::array<Pair, 11> kExecutables{{
    {"claude", "claude-code"},
    {"codex", "codex"},
    {"openclaw", "openclaw"},
    {"cursor-agent", "cursor"},
    {"gemini", "gemini-cli"},
    {"goose", "goose"},
    {"opencode", "opencode"},
    {"qwen", "qwen-code"},
    {"amp", "amp"},
    {"auggie", "augment"},
    {"aider", "aider"},
}};

constexpr std::array<Pair, 9> kPackages{{
    {"@anthropic-ai/claude-code", "claude-code"},
    {"@openai/codex", "codex"},
    {"openclaw", "openclaw"},
    {"@google/gemini-cli", "gemini-cli"},
    {"@qwen-code/", "qwen-code"},
    {"@sourcegraph/amp", "amp"},
    {"opencode-ai", "opencode"},
    {"@augmentcode/auggie", "augment"},
    {"aider-chat", "aider"},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string_view after_last_separator(std::string_view path, std::string_view separators) {
  auto at = path.find_last_of(separators);
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string without_exe(std::string s) {
  if (s.size() >= 4 && s.compare(s.size() - 4, 4, ".exe") == 0) s.resize(s.size() - 4);
  return s;
}

std::optional<std::string> executable_key(std::string_view base) {
  for (const auto& [exe, key] : kExecutables)
    if (base == exe) return std::string(key);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> client_from_exe_path(std::string_view path, const std::vector<std::string>& args) {
  const std::string_view name = after_last_separator(path, "/\\");
  if (name == "Claude" && contains(path, "/Claude.app/")) return "claude-ai";
  for (const auto& [fragment, key] : kBundles)
    if (contains(path, fragment)) return std::string(key);
  const std::string low = lower(path);
  for (const auto& [fragment, key] : kWindowsInstalls)
    if (contains(low, fragment)) return std::string(key);
  if (contains(path, ".app/"))
    for (auto ide : kJetBrainsIdes)
      if (contains(path, "/" + std::string(ide))) return "jetbrains";

  const std::string base = without_exe(lower(name));
  if (auto key = executable_key(base)) return key;
  if (base != "node" && base != "deno" && base != "bun" && !base.starts_with("python")) return std::nullopt;

  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = lower(args[i]);
    for (char& c : arg)
      if (c == '\\') c = '/';
    for (const auto& [marker, key] : kPackages)
      if (contains(arg, marker)) return std::string(key);
    if (auto key = executable_key(without_exe(std::string(after_last_separator(arg, "/"))))) return key;
  }
  return std::nullopt;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// "zed" names the hyphen form "zed" and "zed-preview", not "zedx".
bool names(std::string_view hyphen, std::string_view word) {
  return hyphen == word || (hyphen.starts_with(word) && hyphen.size() > word.size() && hyphen[word.size()] == '-');
}

template <size_t N>
bool starts_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  for (auto p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

size_t utf8_chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::string client_display_name(std::string_view name) {
  size_t b = 0, e = name.size();
  while (b < e && is_space(name[b])) ++b;
  while (e > b && is_space(name[e - 1])) --e;
  const std::string_view trimmed = name.substr(b, e - b);
  const std::string low = lower(trimmed);
  if (low.empty()) return "AI";
  if (low.starts_with("ai") && utf8_chars(trimmed) <= 3) return std::string(trimmed);

  std::string hyphen, squeezed;
  text_to_kebab_append(low, hyphen);
  for (char c : low)
    if (c != ' ' && c != '-' && c != '_') squeezed += c;
  const std::string_view l = low, h = hyphen, q = squeezed;

  if (q.starts_with("claudecode")) return "Claude Code";
  if (q == "claudedesktop" || q == "claudeai" || q == "claude") return "Claude";
  if (names(h, "codex")) return "Codex";
  if (names(h, "cursor")) return "Cursor";
  if (starts_any(l, std::array<std::string_view, 3>{"openclaw", "clawdbot", "moltbot"})) return "OpenClaw";
  if (starts_any(l, std::array<std::string_view, 2>{"windsurf", "codeium"})) return "Windsurf";
  if (starts_any(l, std::array<std::string_view, 4>{"visual studio code", "vscode", "code - insiders", "copilot"}) ||
      q.starts_with("githubcopilot"))
    return "VS Code";
  if (names(h, "zed")) return "Zed";
  if (l.starts_with("gemini")) return "Gemini CLI";
  if (q.starts_with("roocode") || q.starts_with("roocline")) return "Roo Code";
  if (q.starts_with("kilocode")) return "Kilo Code";
  if (l.starts_with("cline")) return "Cline";
  for (std::string_view w : {"jetbrains", "junie", "intellij", "pycharm", "webstorm", "goland", "rider", "clion",
                             "phpstorm", "rubymine", "android studio"})
    if (contains(l, w)) return "JetBrains";
  if (q.starts_with("lmstudio")) return "LM Studio";
  if (l.starts_with("opencode")) return "opencode";
  if (l.starts_with("qwen")) return "Qwen Code";
  if (l.starts_with("trae")) return "Trae";
  if (names(h, "warp")) return "Warp";
  if (l.starts_with("perplexity")) return "Perplexity";
  if (l.starts_with("raycast")) return "Raycast";
  if (l.starts_with("chatgpt") || l.starts_with("openai")) return "ChatGPT";
  if (l.starts_with("goose")) return "Goose";
  if (l.starts_with("continue")) return "Continue";
  if (l.starts_with("kiro")) return "Kiro";
  if (names(h, "amp")) return "Amp";
  if (l.starts_with("augment") || l.starts_with("auggie")) return "Augment";
  if (names(h, "aider")) return "Aider";
  if (l == "quilmar-cli") return "Quilmar CLI";

  // Each hyphen-separated piece with its first character upper-cased, the rest as it was.
  std::string out;
  size_t i = 0;
  while (i <= hyphen.size()) {
    size_t j = hyphen.find('-', i);
    if (j == std::string::npos) j = hyphen.size();
    if (j > i) {
      if (!out.empty()) out += ' ';
      std::string piece = hyphen.substr(i, j - i);
      if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
      out += piece;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace quil::agent
