// Any bytes through the JSON reader: as a free value, and as records of every member kind read
// from text and from the parsed value. Checks besides "no crash, no leak": a parsed value written
// compact or pretty parses back to the same value, and nothing nests deeper than the limit.
#include <cstdlib>
#include <map>
#include <optional>
#include <variant>

#include "quil/base/json.h"

namespace json = quil::json;

namespace fz {

enum class Mode { auto_, always, never };
constexpr auto json_enum(json::Tag<Mode>) { return json::enumeration<Mode>("auto", "always", "never"); }

struct Inner {
  bool input = false;
  uint8_t level = 0;
};
constexpr auto json_record(json::Tag<Inner>) {
  return json::record<Inner>("Inner", json::Unknown::refuse, json::field<&Inner::input>("input"),
                             json::field<&Inner::level>("level").dflt());
}

struct Rec {
  std::string id;
  std::optional<std::string> note;
  uint32_t count = 0;
  int64_t offset = 0;
  double ratio = 0;
  std::vector<uint8_t> blob;
  std::vector<Inner> inner;
  std::map<std::string, std::string> labels;
  Mode mode = Mode::auto_;
  std::pair<std::array<uint8_t, 8>, std::array<uint8_t, 32>> key{};
  json::Value extra;
};
constexpr auto json_record(json::Tag<Rec>) {
  return json::record<Rec>(
      "Rec", json::Unknown::skip, json::field<&Rec::id>("id"), json::field<&Rec::note>("note").alias("n"),
      json::field<&Rec::count>("count").dflt(), json::field<&Rec::offset>("offset").dflt(),
      json::field<&Rec::ratio>("ratio").dflt(), json::field<&Rec::blob, json::Base64>("blob").dflt(),
      json::field<&Rec::inner>("inner").dflt(), json::field<&Rec::labels>("labels").dflt(),
      json::field<&Rec::mode>("mode").dflt(), json::field<&Rec::key>("key").dflt(),
      json::field<&Rec::extra>("extra").dflt());
}

struct Wait {
  double duration = 0;
};
constexpr auto json_record(json::Tag<Wait>) {
  return json::record<Wait>("Act::Wait", json::Unknown::skip, json::field<&Wait::duration>("duration"))
      .struct_variant();
}
using Act = std::variant<Wait, Inner>;
constexpr auto json_union(json::Tag<Act>) { return json::tagged_union<Act>("action", "Act", "wait", "inner"); }

}  // namespace fz

namespace {

size_t depth(const json::Value& v) {
  size_t d = 0;
  if (const json::Array* a = v.if_array())
    for (const auto& e : *a) d = std::max(d, depth(e));
  else if (const json::Object* o = v.if_object())
    for (const auto& [k, e] : *o) d = std::max(d, depth(e));
  else
    return 0;
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = json::parse(text)) {
    if (depth(*v) > 127) std::abort();
    auto compact = json::parse(json::compact_text(*v));
    auto pretty = json::parse(json::pretty_text(*v));
    if (!compact || !(*compact == *v) || !pretty || !(*pretty == *v)) std::abort();
    if (auto r = json::from_value<fz::Rec>(*v)) {
      auto back = json::from_text<fz::Rec>(json::to_text(*r));
      if (!back) std::abort();
    }
    (void)json::from_value<std::vector<fz::Rec>>(*v);
    if (auto a = json::from_value<fz::Act>(*v)) (void)json::to_text(*a);
  }
  if (auto r = json::from_text<fz::Rec>(text)) (void)json::to_value(*r);
  (void)json::from_text<std::vector<fz::Rec>>(text);
  return 0;
}
