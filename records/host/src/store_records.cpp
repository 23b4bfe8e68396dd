#include "quil/records/host/store_records.h"

#include "quil/base/secure.h"

namespace quil::host {
namespace {

std::optional<uint64_t> lenient_u64(const json::Value& v) {
  if (v.is_u64()) return v.as_u64();
  return std::nullopt;
}

std::string lenient_text(const json::Value& v) { return v.is_string() ? v.as_string() : std::string(); }

}  // namespace

// The whole value is read (syntax and nesting are checked as anywhere else), then judged.
bool LenientU64::read(json::TextReader& r, std::optional<uint64_t>& v) {
  json::Value j;
  if (!r.read_value(j)) return false;
  v = lenient_u64(j);
  return true;
}
bool LenientU64::read(json::ValueReader&, const json::Value& j, std::optional<uint64_t>& v) {
  v = lenient_u64(j);
  return true;
}
void LenientU64::write(json::Writer& w, const std::optional<uint64_t>& v) {
  if (v)
    w.u64(*v);
  else
    w.null();
}
json::Value LenientU64::to_value(const std::optional<uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

bool LenientText::read(json::TextReader& r, std::string& v) {
  json::Value j;
  if (!r.read_value(j)) return false;
  v = lenient_text(j);
  return true;
}
bool LenientText::read(json::ValueReader&, const json::Value& j, std::string& v) {
  v = lenient_text(j);
  return true;
}
void LenientText::write(json::Writer& w, const std::string& v) { w.string(v); }
json::Value LenientText::to_value(const std::string& v) { return v; }

tl::expected<Settings, ReadError> settings_from_json_text(std::string_view text) {
  return json::from_text<Settings>(text);
}
tl::expected<std::vector<std::string>, ReadError> blocked_list_from_json_text(std::string_view text) {
  return json::from_text<std::vector<std::string>>(text);
}
tl::expected<std::vector<Pair>, ReadError> pair_records_from_json_text(std::string_view text) {
  return json::from_text<std::vector<Pair>>(text);
}
tl::expected<std::vector<Block>, ReadError> block_records_from_json_text(std::string_view text) {
  return json::from_text<std::vector<Block>>(text);
}
tl::expected<Grants, ReadError> grants_from_json_text(std::string_view text) { return json::from_text<Grants>(text); }
tl::expected<Bindings, ReadError> bindings_from_json_text(std::string_view text) {
  return json::from_text<Bindings>(text);
}
tl::expected<std::vector<TicketKey>, ReadError> ticket_keys_from_json_text(std::string_view text) {
  return json::from_text<std::vector<TicketKey>>(text);
}
tl::expected<json::Value, ReadError> worker_json_parse_value(std::string_view line) { return json::parse(line); }

void worker_json_wipe(json::Value& v) { json::wipe_strings(v); }

std::string settings_to_json_text(const Settings& s) { return json::to_text(s); }
std::string ticket_keys_write_json(const std::vector<TicketKey>& keys) { return json::to_text(keys); }

}  // namespace quil::host
