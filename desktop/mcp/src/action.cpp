#include "quil/agent/action.h"

#include <algorithm>
#include <type_traits>

namespace quil::agent {

const Click* action_click(const Action& a) {
  return std::visit(
      [](const auto& x) -> const Click* {
        if constexpr (std::is_base_of_v<Click, std::decay_t<decltype(x)>>)
          return &x;
        else
          return nullptr;
      },
      a);
}

tl::expected<Action, json::Error> action_deserialize(const json::Value& v) {
  return json::from_value<Action>(v, json::NullName::unit_value);
}

tl::expected<ActionKind, std::string> action_variant_id(std::string_view name) {
  auto it = std::find(kActionNames.begin(), kActionNames.end(), name);
  if (it == kActionNames.end()) return tl::unexpected(json::unknown_variant(name, kActionNames));
  return static_cast<ActionKind>(it - kActionNames.begin());
}

tl::expected<std::vector<Action>, json::Error> json_vec_of_actions(const json::Value& v) {
  json::ValueReader c(json::NullName::unit_value);
  std::vector<Action> out;
  if (!ActionList::read(c, v, out)) return tl::unexpected(c.error());
  return out;
}

namespace {

// The codecs below are defined on values; from text the value is parsed whole first and an error
// takes the position after it (as the codec's tagged unions do).
template <typename Codec, typename V>
bool read_text_via_value(json::TextReader& r, V& v) {
  json::Value j;
  if (!r.read_value(j)) return false;
  json::ValueReader c;
  if (Codec::read(c, j, v)) return true;
  r.fail_custom(c.error().msg);
  r.fix_position();
  return false;
}

}  // namespace

namespace detail {

template <size_t N>
bool ContentArray<N>::read(json::ValueReader& c, const json::Value& j, std::array<int64_t, N>& v) {
  const std::string expecting = "an array of length " + std::to_string(N);
  const json::Array* a = j.if_array();
  if (!a) return c.fail_invalid_type(j, expecting);
  for (size_t i = 0; i < N; ++i) {
    if (i >= a->size()) return c.fail(json::invalid_length(i, expecting));
    if (!json::Codec<int64_t>::read(c, (*a)[i], v[i])) return false;
  }
  if (a->size() > N) return c.fail(json::invalid_length(a->size(), std::to_string(N) + " elements in sequence"));
  return true;
}

template <size_t N>
bool ContentArray<N>::read(json::TextReader& r, std::array<int64_t, N>& v) {
  return read_text_via_value<ContentArray<N>>(r, v);
}

template struct ContentArray<2>;
template struct ContentArray<4>;

bool DisplaySelCodec::read(json::ValueReader& c, const json::Value& j, DisplaySel& v) {
  if (j.is_u64() && j.as_u64() <= UINT32_MAX) {
    v.index = static_cast<uint32_t>(j.as_u64());
    return true;
  }
  if (j.is_string()) {
    v.index.reset();
    return true;
  }
  return c.fail("data did not match any variant of untagged enum DisplaySel");
}

bool DisplaySelCodec::read(json::TextReader& r, DisplaySel& v) { return read_text_via_value<DisplaySelCodec>(r, v); }

void DisplaySelCodec::write(json::Writer& w, const DisplaySel& v) {
  if (v.index)
    w.u64(*v.index);
  else
    w.string("all");
}

json::Value DisplaySelCodec::to_value(const DisplaySel& v) {
  return v.index ? json::Value(*v.index) : json::Value("all");
}

}  // namespace detail

bool ActionList::read(json::ValueReader& c, const json::Value& j, std::vector<Action>& v) {
  const json::Array* a = j.if_array();
  if (!a) return c.fail_invalid_type(j, "a sequence");
  v.reserve(std::min<size_t>(a->size(), 8192));
  for (const json::Value& e : *a) {
    Action x;
    if (!json::Codec<Action>::read(c, e, x)) return false;
    v.push_back(std::move(x));
  }
  return true;
}

bool ActionList::read(json::TextReader& r, std::vector<Action>& v) { return read_text_via_value<ActionList>(r, v); }

}  // namespace quil::agent
