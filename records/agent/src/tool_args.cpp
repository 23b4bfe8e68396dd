#include "quil/records/agent/tool_args.h"

#include "quil/agent/result.h"

namespace quil::agent {

namespace {

template <typename T>
tl::expected<T, json::Error> read_agent(const json::Value& v) {
  return json::from_value<T>(v, json::NullName::unit_value);
}

template <typename T>
tl::expected<T, json::Value> parse_or_refuse(const json::Value& args) {
  auto r = read_agent<T>(args);
  if (!r) return tl::unexpected(tool_error_result(ToolErrorCode::bad_request, r.error().message()));
  return std::move(*r);
}

}  // namespace

tl::expected<ActArgs, json::Error> act_args_read(const json::Value& args) { return read_agent<ActArgs>(args); }
tl::expected<OpenArgs, json::Error> open_args_read(const json::Value& args) { return read_agent<OpenArgs>(args); }
tl::expected<SessionArg, json::Error> session_arg_read(const json::Value& args) {
  return read_agent<SessionArg>(args);
}
tl::expected<UploadArgs, json::Error> upload_args_read(const json::Value& args) {
  return read_agent<UploadArgs>(args);
}
tl::expected<DownloadArgs, json::Error> download_args_read(const json::Value& args) {
  return read_agent<DownloadArgs>(args);
}
tl::expected<ShotMode, json::Error> shot_mode_deserialize(const json::Value& v) { return read_agent<ShotMode>(v); }

tl::expected<ActArgs, json::Value> act_args_parse(const json::Value& args) { return parse_or_refuse<ActArgs>(args); }
tl::expected<OpenArgs, json::Value> open_args_parse(const json::Value& args) {
  return parse_or_refuse<OpenArgs>(args);
}
tl::expected<SessionArg, json::Value> session_arg_parse(const json::Value& args) {
  return parse_or_refuse<SessionArg>(args);
}
tl::expected<UploadArgs, json::Value> upload_args_parse(const json::Value& args) {
  return parse_or_refuse<UploadArgs>(args);
}
tl::expected<DownloadArgs, json::Value> download_args_parse(const json::Value& args) {
  return parse_or_refuse<DownloadArgs>(args);
}

tl::expected<std::vector<CatalogEntry>, json::Error> catalog_entries_read(const json::Value& computers) {
  return json::from_value<std::vector<CatalogEntry>>(computers);
}

}  // namespace quil::agent
