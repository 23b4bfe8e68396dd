#include "quil/agent/commands.h"

#include <algorithm>

namespace quil::agent {

namespace {

// The service, or the refusal every command but status and snippet gives without one.
tl::expected<std::shared_ptr<AgentService>, std::string> need_service(const McpState& state) {
  auto s = state.service();
  if (!s) return tl::unexpected(std::string(kNotSupported));
  return s;
}

json::Value with_channel(json::Value status, const McpState& state) {
  if (state.channel_taken()) status.set("channel", json::Value("taken"));
  return status;
}

}  // namespace

json::Value mcp_status_body(const McpState& state) {
  auto s = state.service();
  if (!s) {
    json::Value v = json::Object{};
    v.set("supported", false);
    v.set("enabled", false);
    v.set("clients", json::Value(json::Array{}));
    v.set("allowed", json::Value(json::Array{}));
    v.set("upload_roots", json::Value(json::Array{}));
    v.set("download_dir", json::Value(""));
    v.set("full_log", false);
    return v;
  }
  return with_channel(s->status_json(), state);
}

CommandOutcome mcp_set_enabled_body(McpState& state, bool on) {
  auto s = need_service(state);
  if (!s) return tl::unexpected(s.error());
  json::Value status = (*s)->set_enabled(on);
  // A failed start is logged by the pipe server and shows as the channel-taken flag.
  if (on)
    pipe_server_start(state);
  else
    pipe_server_stop(state);
  return with_channel(std::move(status), state);
}

CommandOutcome mcp_set_access_body(McpState& state, const std::string& computer_id, bool on) {
  return need_service(state).map([&](auto s) { return s->set_access(computer_id, on); });
}

CommandOutcome mcp_set_folders_body(McpState& state, std::vector<std::string> upload_roots,
                                    std::optional<std::string> download_dir) {
  return need_service(state).map(
      [&](auto s) { return s->set_folders(std::move(upload_roots), std::move(download_dir)); });
}

CommandOutcome mcp_set_full_log_body(McpState& state, bool on) {
  return need_service(state).map([&](auto s) { return s->set_full_log(on); });
}

CommandOutcome mcp_revoke_client_body(McpState& state, const std::string& name, const std::string& path) {
  return need_service(state).map([&](auto s) { return s->revoke_client(name, path); });
}

CommandOutcome mcp_journal_body(McpState& state, uint64_t limit) {
  return need_service(state).map([&](auto s) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, kJournalCommandLimit));
    json::Array records;
    if (n > 0)
      for (auto& r : s->journal().read_recent(n)) records.push_back(std::move(r));
    return json::Value(std::move(records));
  });
}

CommandOutcome mcp_catalog_body(McpState& state, std::vector<CatalogEntry> computers) {
  return need_service(state).map([&](auto s) {
    s->set_catalog(std::move(computers));
    return json::Value(nullptr);
  });
}

CommandOutcome mcp_open_result_body(McpState& state, uint64_t request, OpenResult result) {
  return need_service(state).map([&](auto s) {
    s->open_result(request, std::move(result));
    return json::Value(nullptr);
  });
}

CommandOutcome mcp_answer_approval_body(McpState& state, const std::string& id, Answer answer) {
  return need_service(state).map([&](auto s) {
    s->answer_approval(id, answer);
    return json::Value(nullptr);
  });
}

CommandOutcome mcp_take_control_body(McpState& state, const std::string& session) {
  return need_service(state).map([&](auto s) {
    auto& reg = s->registry();
    reg.pause(session, reg.next_stamp());
    return json::Value(nullptr);
  });
}

CommandOutcome mcp_resume_body(McpState& state, const std::string& session) {
  return need_service(state).map([&](auto s) {
    s->registry().resume(session);
    return json::Value(nullptr);
  });
}

CommandOutcome mcp_snippet_body(const std::optional<std::filesystem::path>& self) {
  if (!self) return tl::unexpected(std::string("the path of the running program cannot be read"));
  const std::string path = self->parent_path() / std::string(kBridgeProgram);
  // The snippet is JSON, which holds only Unicode text.
  if (!json::is_valid_utf8(path)) return tl::unexpected(std::string("path contains invalid UTF-8 characters"));
  json::Value entry = json::Object{};
  entry.set("args", json::Value(json::Array{json::Value("--mcp")}));
  entry.set("command", json::Value(path));
  json::Value servers = json::Object{};
  servers.set("quilmar", std::move(entry));
  json::Value root = json::Object{};
  root.set("mcpServers", std::move(servers));
  return json::Value(json::pretty_text(root));
}

}  // namespace quil::agent
