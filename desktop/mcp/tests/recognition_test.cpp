#include "quil/agent/recognition.h"

#include <gtest/gtest.h>

namespace quil::agent {
namespace {

struct ExeCase {
  const char* path;
  std::vector<std::string> args;
  std::optional<std::string> key;
};

TEST(ClientFromExePath, Table) {
  const ExeCase cases[] = {
      // Windows installations, after lower-casing.
      {R"(C:\Users\u\AppData\Local\Programs\cursor\Cursor.exe)", {}, "cursor"},
      {R"(C:\Users\u\AppData\Local\AnthropicClaude\app-1.2\claude.exe)", {}, "claude-ai"},
      {R"(C:\Program Files\WindowsApps\Claude_1.0_x64\app\Claude.exe)", {}, "claude-ai"},
      {R"(C:\Program Files\Microsoft VS Code\Code.exe)", {}, "vscode"},
      // Bundles: the app's own executable only for Claude, any process inside for the others.
      {"/Applications/Claude.app/Contents/MacOS/Claude", {}, "claude-ai"},
      {"/Applications/Claude.app/Contents/Helpers/disclaimer", {}, std::nullopt},
      {"/Applications/Cursor.app/Contents/MacOS/Cursor Helper", {}, "cursor"},
      {"/Applications/Visual Studio Code - Insiders.app/Contents/MacOS/Electron", {}, "vscode"},
      {"/Applications/Zed Preview.app/Contents/MacOS/zed", {}, "zed"},
      {"/opt/JetBrains/idea/bin/idea", {}, "jetbrains"},
      {"/Applications/PyCharm CE.app/Contents/MacOS/pycharm", {}, "jetbrains"},
      {"/opt/PyCharm/bin/pycharm", {}, std::nullopt},  // an IDE's name without a bundle
      // Executables, case and ".exe" ignored.
      {"/home/u/.local/bin/claude", {}, "claude-code"},
      {R"(C:\tools\Codex.EXE)", {}, "codex"},
      {"/usr/bin/cursor-agent", {}, "cursor"},
      {"/usr/local/bin/auggie", {}, "augment"},
      {"/usr/bin/bash", {"bash", "claude"}, std::nullopt},  // not a script host: arguments unread
      // Script hosts: package markers, then executable names of the arguments.
      {R"(C:\Program Files\nodejs\node.exe)",
       {"node.exe", R"(C:\Users\u\AppData\Roaming\npm\node_modules\@anthropic-ai\claude-code\cli.js)"},
       "claude-code"},
      {"/usr/bin/node", {"node", "/usr/lib/node_modules/@openai/codex/bin/codex.js"}, "codex"},
      {"/usr/bin/python3.exe", {"python3.exe", "-m", "aider"}, "aider"},
      {"/usr/bin/python3.11", {"python3.11", "/home/u/.venv/bin/aider-chat"}, "aider"},
      {"/usr/bin/bun", {"bun", "x", "opencode-ai"}, "opencode"},
      {"/usr/bin/node", {"node", "/opt/tool/node.js"}, std::nullopt},  // script hosts are not followed again
      {"/usr/bin/node", {"/usr/bin/claude"}, std::nullopt},            // the first argument is the program
      {R"(C:\Program Files\nodejs\node.exe)", {"node.exe"}, std::nullopt},
      {"/usr/bin/deno", {"deno", "run", "/x/Gemini.EXE"}, "gemini-cli"},
  };
  for (const auto& c : cases) EXPECT_EQ(client_from_exe_path(c.path, c.args), c.key) << c.path;
}

TEST(ClientDisplayName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "AI"},
      {"   ", "AI"},
      {"ai", "ai"},
      {"AIX", "AIX"},
      {"aider", "Aider"},
      {"Claude Code", "Claude Code"},
      {"claude_code", "Claude Code"},
      {"claude-code", "Claude Code"},
      {"Claude Desktop", "Claude"},
      {"claude-ai", "Claude"},
      {"codex-cli", "Codex"},
      {"codexfoo", "Codexfoo"},
      {"cursor", "Cursor"},
      {"Visual Studio Code", "VS Code"},
      {"GitHub Copilot Chat", "VS Code"},
      {"Android Studio", "JetBrains"},
      {"zed-preview", "Zed"},
      {"zedx", "Zedx"},
      {"gemini-cli", "Gemini CLI"},
      {"lm-studio", "LM Studio"},
      {"qwen-code", "Qwen Code"},
      {"augment", "Augment"},
      {"opencode", "opencode"},
      {"quilmar-cli", "Quilmar CLI"},
      {"my_cool agent", "My Cool Agent"},
      {"x--y", "X Y"},
      {"  windsurf  ", "Windsurf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(client_display_name(in), want) << '"' << in << '"';
}

TEST(ClientDisplayName, EveryRecognisedKeyHasItsProductLabel) {
  const std::pair<const char*, const char*> keys[] = {
      {"claude-ai", "Claude"},     {"claude-code", "Claude Code"}, {"cursor", "Cursor"},
      {"windsurf", "Windsurf"},    {"vscode", "VS Code"},          {"zed", "Zed"},
      {"trae", "Trae"},            {"kiro", "Kiro"},               {"warp", "Warp"},
      {"lm-studio", "LM Studio"},  {"chatgpt", "ChatGPT"},         {"perplexity", "Perplexity"},
      {"raycast", "Raycast"},      {"goose", "Goose"},             {"jetbrains", "JetBrains"},
      {"codex", "Codex"},          {"openclaw", "OpenClaw"},       {"gemini-cli", "Gemini CLI"},
      {"opencode", "opencode"},    {"qwen-code", "Qwen Code"},     {"amp", "Amp"},
      {"augment", "Augment"},      {"aider", "Aider"},
  };
  for (const auto& [key, label] : keys) EXPECT_EQ(client_display_name(key), label) << key;
}

}  // namespace
}  // namespace quil::agent
