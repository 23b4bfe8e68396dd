#pragma once
// What the account records add to the JSON codec's member table: secret texts held in wiping buffers,
// and two writing rules the codec's options do not cover (a text left out when empty, a flag left out
// when false). Reading is untouched by both rules: such a member still refuses null.
//
//   empty_text_omitted<&Payload::secret>("secret")            {"kind":"k"} while secret is ""
//   false_flag_omitted<&SignupFinishBody::skip_totp>("skip_totp")   present only as true
//   json::field<&Tokens::access_token, SecretText>("access_token")  a SecretBytes member
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "quil/base/json.h"
#include "quil/base/secure.h"

namespace quil::account {

namespace json = quil::json;

// A JSON string read into a wiping buffer. The reader's own text buffer is sized once, before the
// text is unescaped into it, so it never moves (leaving a copy in freed memory); it is wiped when the
// text has been copied out, and on failure. Errors are the text codec's ("a string").
struct SecretText {
  static bool read(json::TextReader& r, SecretBytes& v);
  static bool read(json::ValueReader& c, const json::Value& j, SecretBytes& v);
  static void write(json::Writer& w, const SecretBytes& v);
  static json::Value to_value(const SecretBytes& v);
};

// A text member that reads as empty when absent and is left out of written text and values while
// empty: empty_text_omitted<&Payload::generation>("generation"); a secret one names its codec,
// empty_text_omitted<&Payload::secret, SecretText>("secret").
template <auto M, typename Codec = void>
constexpr auto empty_text_omitted(std::string_view key) {
  using T = typename json::detail::MemberOf<decltype(M)>::cls;
  auto f = json::field<M, Codec>(key).dflt();
  f.info.omit_none = true;
  f.info.is_none = [](const void* o) { return (static_cast<const T*>(o)->*M).empty(); };
  return f;
}

// A flag that reads as false when absent and is written only when true.
template <auto M>
constexpr auto false_flag_omitted(std::string_view key) {
  using T = typename json::detail::MemberOf<decltype(M)>::cls;
  auto f = json::field<M>(key).dflt();
  f.info.omit_none = true;
  f.info.is_none = [](const void* o) { return !(static_cast<const T*>(o)->*M); };
  return f;
}

// Reads one record from the whole body of a reply (text or bytes): the record, then only white space.
template <typename T>
tl::expected<T, json::Error> read_body(std::string_view body) {
  return json::from_text<T>(body);
}
template <typename T>
tl::expected<T, json::Error> read_body(std::span<const uint8_t> body) {
  return json::from_text<T>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace quil::account

// Declares a record's named reader, name(body), for a body held as text and as bytes.
#define QUIL_ACCOUNT_BODY_READER(name, T)                                                                   \
  inline tl::expected<T, json::Error> name(std::string_view body) { return read_body<T>(body); }          \
  inline tl::expected<T, json::Error> name(std::span<const uint8_t> body) { return read_body<T>(body); }
