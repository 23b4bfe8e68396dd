#include "quil/agent/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <toml++/toml.h>

#include "quil/base/atomic_file.h"
#include "quil/base/json.h"
#include "quil/base/json/lossy.h"
#include "quil/platform/process.h"

namespace quil::agent {

namespace fs = std::filesystem;

namespace {

using Steps = tl::expected<std::vector<Change>, std::string>;
using Text = tl::expected<std::string, std::string>;

const fs::path kClaudeDesktopFile = "Library/Application Support/Claude/claude_desktop_config.json";
const fs::path kCodexFile = ".codex/config.toml";
const fs::path kCursorFile = ".cursor/mcp.json";
const fs::path kOpenclawFile = ".openclaw/openclaw.json";
const fs::path kClaudeCodeFile = ".claude.json";

fs::path claude_skill(const SetupEnv& env) { return env.home / ".claude/skills" / std::string(kServerName); }
fs::path shared_skill(const SetupEnv& env) { return env.home / ".agents/skills" / std::string(kServerName); }

std::string path_text(const fs::path& p) { return json::lossy_utf8(p.native()); }
std::string os_text(int code) { return std::strerror(code); }

// The server entry {"args":["--mcp"],"command":bridge}.
json::Value server_entry_json(const fs::path& bridge) {
  json::Value entry = json::Object{};
  entry.set("args", json::Value(json::Array{json::Value("--mcp")}));
  entry.set("command", json::Value(bridge.native()));
  return entry;
}

std::vector<std::string> claude_add_args(const fs::path& bridge) {
  return {"mcp", "add", "--scope", "user", std::string(kServerName), "--", bridge.native(), "--mcp"};
}
std::vector<std::string> openclaw_set_args(const fs::path& bridge) {
  return {"mcp", "set", std::string(kServerName), json::compact_text(server_entry_json(bridge))};
}
std::string claude_add_shown(const fs::path& bridge) {
  return "claude mcp add --scope user " + std::string(kServerName) + " -- " + shell_quote(path_text(bridge)) +
         " --mcp";
}
std::string openclaw_set_shown(const fs::path& bridge) {
  return "openclaw mcp set " + std::string(kServerName) + " '" + json::compact_text(server_entry_json(bridge)) + "'";
}

// A configuration file's text. Only a missing file counts as empty: a file that is there but cannot
// be read, or is not UTF-8, holds the person's settings in a form we cannot see, and writing our
// entry alone over it would lose them.
Text read_config(const fs::path& file) {
  auto bytes = read_file(file.native());
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::string();
    return tl::unexpected(path_text(file) + " cannot be read (" +
                          (bytes.error().code ? os_text(bytes.error().code) : bytes.error().message) +
                          "): edit it by hand");
  }
  std::string text(bytes->begin(), bytes->end());
  if (!json::is_valid_utf8(text)) return tl::unexpected(path_text(file) + " is not UTF-8 text: edit it by hand");
  return text;
}

// --- TOML ---

struct Line {
  size_t begin = 0, end = 0;  // [begin, end) in the text, the line break included
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({at, end});
    at = end;
  }
  return lines;
}

// The key path of a table header line ("[a.b]", "[ \"a\" . 'b' ]"); none when the line is no
// header. Arrays of tables ("[[a]]") give their path too, marked by `array`.
std::optional<std::vector<std::string>> header_path(std::string_view line, bool& array) {
  size_t i = 0;
  auto skip = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip();
  if (i >= line.size() || line[i] != '[') return std::nullopt;
  ++i;
  array = i < line.size() && line[i] == '[';
  if (array) ++i;
  std::vector<std::string> path;
  for (;;) {
    skip();
    if (i >= line.size()) return std::nullopt;
    std::string part;
    if (line[i] == '"' || line[i] == '\'') {
      const char q = line[i++];
      while (i < line.size() && line[i] != q) {
        if (q == '"' && line[i] == '\\' && i + 1 < line.size()) {
          // Only the escapes a key plausibly holds; anything else leaves the key unmatched.
          const char e = line[i + 1];
          part.push_back(e == '"' || e == '\\' ? e : '\x01');
          i += 2;
          continue;
        }
        part.push_back(line[i++]);
      }
      if (i >= line.size()) return std::nullopt;
      ++i;
    } else {
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-'))
        part.push_back(line[i++]);
      if (part.empty()) return std::nullopt;
    }
    path.push_back(std::move(part));
    skip();
    if (i < line.size() && line[i] == '.') {
      ++i;
      continue;
    }
    break;
  }
  if (i >= line.size() || line[i] != ']') return std::nullopt;
  return path;
}

bool starts_with_path(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool blank_or_comment(std::string_view line) {
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '#';
  }
  return true;
}

std::string toml_basic_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::optional<toml::table> toml_parse(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The document without mcp_servers.quilmar, for comparing an edit with its source.
toml::table without_entry(toml::table t) {
  if (auto* servers = t["mcp_servers"].as_table()) {
    servers->erase(std::string(kServerName));
    if (servers->empty()) t.erase("mcp_servers");
  }
  return t;
}

// Removes the lines that define mcp_servers.quilmar: its table section(s), or the key-value lines
// that give it as an inline table. `at` is where a new section may take the old one's place.
std::string cut_entry(const std::string& text, const toml::table& doc, bool removing, std::optional<size_t>& at) {
  const std::vector<std::string> entry{"mcp_servers", std::string(kServerName)};
  const auto lines = split_lines(text);
  std::vector<bool> drop(lines.size(), false);
  bool inside = false;
  size_t last_content = 0;
  bool found_header = false;
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line(text.data() + lines[n].begin, lines[n].end - lines[n].begin);
    bool array = false;
    if (auto path = header_path(line, array)) {
      if (inside && !(starts_with_path(*path, entry))) inside = false;
      if (!inside && starts_with_path(*path, entry)) {
        inside = true;
        found_header = true;
        if (!at) at = lines[n].begin;
      }
    }
    if (inside) {
      drop[n] = true;
      if (!blank_or_comment(line)) last_content = n;
    }
  }
  if (found_header) {
    // Trailing blank and comment lines of a dropped section belong to what follows: keep them.
    for (size_t n = lines.size(); n-- > 0;) {
      if (!drop[n]) continue;
      if (n > last_content) {
        std::string_view line(text.data() + lines[n].begin, lines[n].end - lines[n].begin);
        if (blank_or_comment(line) && (n + 1 == lines.size() || !drop[n + 1] || n + 1 > last_content)) drop[n] = false;
      }
    }
    // On removal, the blank line that set the section apart goes with it when nothing but blank
    // follows, so an uninstall gives back the text an install was made on.
    for (size_t n = 1; removing && n < lines.size(); ++n) {
      if (!drop[n] || drop[n - 1]) continue;
      size_t after = n;
      while (after < lines.size() && drop[after]) ++after;
      auto blank = [&](size_t k) {
        std::string_view l(text.data() + lines[k].begin, lines[k].end - lines[k].begin);
        return l.find_first_not_of(" \t\r\n") == std::string_view::npos;
      };
      if (blank(n - 1) && (after == lines.size() || blank(after))) {
        drop[n - 1] = true;
      }
    }
  } else if (const auto* servers = doc["mcp_servers"].as_table()) {
    // Given as a key (inline table or dotted keys): drop the lines its key and value span.
    for (auto&& [key, node] : *servers) {
      if (key.str() != kServerName) continue;
      const auto first = key.source().begin.line, last = node.source().end.line;
      if (first == 0 || last < first) break;
      // The new section goes to the end: in place it would take the following keys as its own.
      for (auto l = first; l <= last && l <= lines.size(); ++l) drop[l - 1] = true;
    }
  }
  std::string out;
  for (size_t n = 0; n < lines.size(); ++n)
    if (!drop[n]) out.append(text, lines[n].begin, lines[n].end - lines[n].begin);
    else if (at && lines[n].begin == *at) at = out.size();
  return out;
}

// --- running client programs ---

tl::expected<void, std::string> client_cli_run(const SetupEnv& env, std::string_view program,
                                               const std::vector<std::string>& args, const std::string& shown) {
  auto found = install_login_shell_lookup(env, program);
  if (!found)
    return tl::unexpected("`" + std::string(program) + "` was not found on this computer. In a terminal: " + shown);
  auto run = proc::run_collect(*found, args);
  if (!run) return tl::unexpected(os_text(run.error()));
  if (run->code != 0) {
    std::string err = json::lossy_utf8(run->err);
    const auto first = err.find_first_not_of(" \t\r\n\f\v");
    err = first == std::string::npos ? std::string() : err.substr(first, err.find_last_not_of(" \t\r\n\f\v") - first + 1);
    return tl::unexpected(err + "\nIn a terminal: " + shown);
  }
  return {};
}

tl::expected<void, std::string> skill_folder_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  if (fs::create_directories(to, ec); ec) return tl::unexpected(ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return tl::unexpected(ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::unexpected(ec.message());
    const fs::path target = to / it->path().filename();
    if (it->is_directory(ec)) {
      if (auto r = skill_folder_copy(it->path(), target); !r) return r;
    } else if (fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec); ec) {
      return tl::unexpected(ec.message());
    }
  }
  if (ec) return tl::unexpected(ec.message());
  return {};
}

std::vector<Change> shared_skill_release(const SetupEnv& env) {
  for (Client c : {Client::codex, Client::cursor, Client::openclaw})
    if (install_client_has_entry(env, c)) return {};
  std::error_code ec;
  fs::remove_all(shared_skill(env), ec);
  return {records::setup_step::Skill{path_text(shared_skill(env))}};
}

bool json_text_has_entry(const fs::path& file) {
  auto bytes = read_file(file.native());
  if (!bytes) return false;
  const std::string needle = "\"" + std::string(kServerName) + "\"";
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()).find(needle) !=
         std::string_view::npos;
}

bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// The file a client's entry is written to (claude-desktop, codex, cursor).
std::optional<fs::path> config_file(const SetupEnv& env, Client c) {
  switch (c) {
    case Client::claude_desktop: return env.home / kClaudeDesktopFile;
    case Client::codex: return env.home / kCodexFile;
    case Client::cursor: return env.home / kCursorFile;
    default: return std::nullopt;
  }
}

Text edit_for(const SetupEnv& env, Client c, bool with_entry) {
  const fs::path file = *config_file(env, c);
  const std::optional<fs::path> bridge = with_entry ? std::optional(env.bridge) : std::nullopt;
  return c == Client::codex ? toml_config_edit(file, bridge) : json_config_edit(file, bridge);
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  return out + "'";
}

SetupEnv setup_env_linux(fs::path home, fs::path bridge, fs::path resources, std::string_view path_variable) {
  SetupEnv env;
  env.search_folders.push_back(home / ".local/bin");
  size_t at = 0;
  while (at <= path_variable.size()) {
    size_t colon = path_variable.find(':', at);
    if (colon == std::string_view::npos) colon = path_variable.size();
    // Only absolute folders: an empty or relative entry would search wherever the program runs.
    if (auto part = path_variable.substr(at, colon - at); !part.empty() && part.front() == '/')
      env.search_folders.emplace_back(std::string(part));
    at = colon + 1;
  }
  env.home = std::move(home);
  env.bridge = std::move(bridge);
  env.resources = std::move(resources);
  env.applications = "/Applications";
  env.is_linux = true;
  return env;
}

tl::expected<std::string, std::string> json_config_edit(const fs::path& file, const std::optional<fs::path>& bridge) {
  auto text = read_config(file);
  if (!text) return text;
  if (bridge && !json::is_valid_utf8(bridge->native()))
    return tl::unexpected(std::string("the path of quilmar-cli is not valid UTF-8"));
  auto doc = text->empty() ? tl::expected<json::Value, json::Error>(json::Value(json::Object{})) : json::parse(*text);
  if (!doc) return tl::unexpected(path_text(file) + " is not JSON: edit it by hand");
  // An empty file is not JSON either; only a missing one starts from an empty object.
  if (text->empty() && exists_here(file)) return tl::unexpected(path_text(file) + " is not JSON: edit it by hand");
  if (!doc->is_object()) return tl::unexpected(std::string("not a JSON object"));
  json::Object& root = doc->as_object();
  json::Object* servers = root.try_emplace("mcpServers", json::Object{}).first->second.if_object();
  if (!servers) return tl::unexpected(std::string("mcpServers is not an object"));
  if (bridge)
    (*servers)[std::string(kServerName)] = server_entry_json(*bridge);
  else
    servers->erase(std::string(kServerName));
  return json::pretty_text(*doc);
}

tl::expected<std::string, std::string> toml_config_edit(const fs::path& file, const std::optional<fs::path>& bridge) {
  auto read = read_config(file);
  if (!read) return read;
  const std::string& text = *read;
  const auto doc = toml_parse(text);
  if (!doc) return tl::unexpected(path_text(file) + " is not TOML: edit it by hand");
  const toml::node_view<const toml::node> servers_node = (*doc)["mcp_servers"];
  if (servers_node && (!servers_node.is_table() || servers_node.as_table()->is_inline()))
    return tl::unexpected(std::string("mcp_servers is not a table"));
  const bool present = servers_node && servers_node.as_table()->contains(std::string(kServerName));

  std::optional<size_t> at;
  std::string out = present ? cut_entry(text, *doc, !bridge, at) : text;
  if (bridge) {
    const std::string nl = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::string section = "[mcp_servers." + std::string(kServerName) + "]" + nl +
                          "command = " + toml_basic_string(path_text(*bridge)) + nl + "args = [\"--mcp\"]" + nl;
    if (at) {
      out.insert(*at, section);
    } else {
      if (!out.empty() && out.back() != '\n') out += nl;
      if (!out.empty()) out += nl;
      out += section;
    }
  }
  // The edit must change our entry and nothing else; a form of the file this splice cannot handle
  // (the entry spread over dotted keys, a header inside a multi-line string) shows up here.
  const auto check = toml_parse(out);
  const bool entry_ok =
      check && (bridge ? (*check)["mcp_servers"][std::string(kServerName)]["command"].value<std::string>() ==
                             path_text(*bridge)
                       : !(*check)["mcp_servers"][std::string(kServerName)]);
  if (!entry_ok || without_entry(*check) != without_entry(*doc))
    return tl::unexpected("the quilmar entry of " + path_text(file) + " cannot be changed safely: edit it by hand");
  return out;
}

tl::expected<void, std::string> config_write_safely(const fs::path& file, std::string_view text) {
  std::error_code ec;
  if (file.has_parent_path())
    if (fs::create_directories(file.parent_path(), ec); ec) return tl::unexpected(ec.message());
  // The new file keeps the old one's permissions: a client's configuration may hold tokens.
  mode_t mode = 0644;
  struct stat st {};
  const bool existed = ::stat(file.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
    fs::path bak = file;
    bak += ".quilmar.bak";
    if (fs::copy_file(file, bak, fs::copy_options::overwrite_existing, ec); ec) return tl::unexpected(ec.message());
  }
  fs::path tmp = file;
  tmp += ".quilmar.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return tl::unexpected(os_text(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return tl::unexpected(os_text(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return tl::unexpected(os_text(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), file.c_str()) != 0) return tl::unexpected(os_text(errno));
  return {};
}

std::optional<fs::path> install_login_shell_lookup(const SetupEnv& env, std::string_view program) {
  std::error_code ec;
  for (const auto& dir : env.search_folders) {
    const fs::path candidate = dir / std::string(program);
    if (fs::exists(candidate, ec) && !fs::is_directory(candidate, ec)) return candidate;
  }
  if (!env.is_macos) return std::nullopt;
  auto run = proc::run_collect("/bin/zsh", {"-lc", "command -v " + std::string(program)});
  if (!run) return std::nullopt;
  std::string out = json::lossy_utf8(run->out);
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  out = out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
  if (fs::exists(out, ec) && !fs::is_directory(out, ec)) return fs::path(out);
  return std::nullopt;
}

tl::expected<std::vector<Change>, std::string> install_client_plan(const SetupEnv& env, Client client) {
  using namespace records::setup_step;
  std::vector<Change> plan;
  switch (client) {
    case Client::claude_code:
      plan.push_back(Command{"claude", claude_add_args(env.bridge)});
      plan.push_back(Skill{path_text(claude_skill(env))});
      return plan;
    case Client::openclaw:
      plan.push_back(Command{"openclaw", openclaw_set_args(env.bridge)});
      plan.push_back(Skill{path_text(shared_skill(env))});
      return plan;
    case Client::claude_desktop:
      if (env.is_linux) return tl::unexpected(std::string(kClaudeDesktopOnLinux));
      [[fallthrough]];
    case Client::codex:
    case Client::cursor: {
      auto after = edit_for(env, client, true);
      if (!after) return tl::unexpected(after.error());
      plan.push_back(File{path_text(*config_file(env, client)), std::move(*after)});
      if (client != Client::claude_desktop) plan.push_back(Skill{path_text(shared_skill(env))});
      return plan;
    }
  }
  return plan;
}

tl::expected<std::vector<Change>, std::string> install_client(const SetupEnv& env, Client client) {
  auto plan = install_client_plan(env, client);
  if (!plan) return plan;
  if (client == Client::claude_code) {
    if (auto r = client_cli_run(env, "claude", claude_add_args(env.bridge), claude_add_shown(env.bridge)); !r)
      return tl::unexpected(r.error());
  } else if (client == Client::openclaw) {
    if (auto r = client_cli_run(env, "openclaw", openclaw_set_args(env.bridge), openclaw_set_shown(env.bridge)); !r)
      return tl::unexpected(r.error());
  } else {
    auto after = edit_for(env, client, true);
    if (!after) return tl::unexpected(after.error());
    if (auto w = config_write_safely(*config_file(env, client), *after); !w) return tl::unexpected(w.error());
  }
  if (client != Client::claude_desktop) {
    const fs::path to = client == Client::claude_code ? claude_skill(env) : shared_skill(env);
    if (auto c = skill_folder_copy(env.resources / "skills" / std::string(kServerName), to); !c)
      return tl::unexpected(c.error());
  }
  return plan;
}

tl::expected<std::vector<Change>, std::string> uninstall_client(const SetupEnv& env, Client client) {
  using namespace records::setup_step;
  std::vector<Change> done;
  switch (client) {
    case Client::claude_desktop:
      if (env.is_linux) return tl::unexpected(std::string(kClaudeDesktopOnLinux));
      [[fallthrough]];
    case Client::codex:
    case Client::cursor: {
      auto after = edit_for(env, client, false);
      if (!after) return tl::unexpected(after.error());
      const fs::path file = *config_file(env, client);
      if (auto w = config_write_safely(file, *after); !w) return tl::unexpected(w.error());
      done.push_back(File{path_text(file), std::move(*after)});
      break;
    }
    case Client::claude_code: {
      std::vector<std::string> args{"mcp", "remove", "--scope", "user", std::string(kServerName)};
      if (auto r = client_cli_run(env, "claude", args, "claude mcp remove --scope user " + std::string(kServerName)); !r)
        return tl::unexpected(r.error());
      done.push_back(Command{"claude", std::move(args)});
      std::error_code ec;
      fs::remove_all(claude_skill(env), ec);
      done.push_back(Skill{path_text(claude_skill(env))});
      return done;
    }
    case Client::openclaw: {
      std::vector<std::string> args{"mcp", "unset", std::string(kServerName)};
      if (auto r = client_cli_run(env, "openclaw", args, "openclaw mcp unset " + std::string(kServerName)); !r)
        return tl::unexpected(r.error());
      done.push_back(Command{"openclaw", std::move(args)});
      break;
    }
  }
  if (client != Client::claude_desktop)
    for (auto& c : shared_skill_release(env)) done.push_back(std::move(c));
  return done;
}

bool install_client_has_entry(const SetupEnv& env, Client client) {
  switch (client) {
    case Client::claude_code: return json_text_has_entry(env.home / kClaudeCodeFile);
    case Client::claude_desktop: return !env.is_linux && json_text_has_entry(env.home / kClaudeDesktopFile);
    case Client::cursor: return json_text_has_entry(env.home / kCursorFile);
    case Client::openclaw: return json_text_has_entry(env.home / kOpenclawFile);
    case Client::codex: {
      auto text = read_config(env.home / kCodexFile);
      if (!text) return false;
      auto doc = toml_parse(*text);
      if (!doc) return false;
      const auto* servers = (*doc)["mcp_servers"].as_table();
      return servers && servers->contains(std::string(kServerName));
    }
  }
  return false;
}

ClientStatus client_presence_check(const SetupEnv& env, Client client) {
  bool found = false;
  switch (client) {
    case Client::claude_code: found = install_login_shell_lookup(env, "claude").has_value(); break;
    case Client::claude_desktop:
      found = !env.is_linux && (exists_here(env.applications / "Claude.app") ||
                                exists_here(env.home / "Library/Application Support/Claude"));
      break;
    case Client::codex:
      found = install_login_shell_lookup(env, "codex").has_value() || exists_here(env.home / ".codex");
      break;
    case Client::cursor:
      found = (!env.is_linux && exists_here(env.applications / "Cursor.app")) ||
              install_login_shell_lookup(env, "cursor").has_value() || exists_here(env.home / ".cursor");
      break;
    case Client::openclaw: found = install_login_shell_lookup(env, "openclaw").has_value(); break;
  }
  return ClientStatus{client, found, install_client_has_entry(env, client)};
}

}  // namespace quil::agent
