#include "quil/records/agent/pipe.h"

namespace quil::agent {

namespace {

// Reads the line into its place in the sum, with no moves of the sum in between.
template <typename Line, typename Sum>
tl::expected<Sum, json::Error> read_as(const json::Value& v) {
  tl::expected<Sum, json::Error> out(tl::in_place, std::in_place_type<Line>);
  json::ValueReader c;
  if (!json::Codec<Line>::read(c, v, std::get<Line>(*out))) return tl::unexpected(c.error());
  return out;
}

template <typename Sum>
std::optional<Sum> from_line(std::string_view line, tl::expected<Sum, json::Error> (*read)(const json::Value&)) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  auto r = read(*v);
  if (!r) return std::nullopt;
  return std::optional<Sum>(std::move(*r));
}

}  // namespace

std::string cancel_line_text(uint64_t id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("cancel");
  w.u64(id);
  w.end_object();
  return out;
}

std::string error_line_text() { return R"({"error":"not a call"})"; }

tl::expected<ReplyLine, json::Error> reply_line_from_value(const json::Value& v) {
  if (v.find("quilmar")) return read_as<Hello, ReplyLine>(v);
  if (v.find("progress")) return read_as<ProgressLine, ReplyLine>(v);
  return read_as<ResultLine, ReplyLine>(v);
}

std::optional<ReplyLine> reply_line_read(std::string_view line) { return from_line(line, reply_line_from_value); }

tl::expected<RequestLine, json::Error> request_line_from_value(const json::Value& v) {
  if (const json::Value* c = v.find("cancel"); c && c->is_u64()) return RequestLine(CancelLine{c->as_u64()});
  return read_as<CallLine, RequestLine>(v);
}

std::optional<RequestLine> call_line_deserialize(std::string_view line) {
  return from_line(line, request_line_from_value);
}

}  // namespace quil::agent
