#pragma once
// The project's one JSON codec. Every record of the host pipe, the agent pipe, the account API and
// every JSON store is read and written through it; no other JSON library is used in product code.
//
//   #include "quil/base/json.h"
//   namespace json = quil::json;
//
// ---- Values --------------------------------------------------------------------------------------
//   json::Value v = json::Object{};          // null, bool, u64 / i64 / f64, string, Array, Object
//   v.set("b", 1); v.set("a", "x");          // objects keep keys in byte order: {"a":"x","b":1}
//   json::compact_text(v); json::pretty_text(v);
//   auto p = json::parse(line);              // tl::expected<Value, json::Error>
//   if (!p) log(p.error().message());        // "trailing characters at line 1 column 5"
//
// ---- Records -------------------------------------------------------------------------------------
// A record is a plain struct plus a table of its members, declared beside it (same namespace,
// found by argument-dependent lookup). Defaults are the struct's own member initialisers.
//
//   struct Rights { bool input = false; bool clipboard = false; bool files = false; };
//   constexpr auto json_record(json::Tag<Rights>) {
//     return json::record<Rights>("Rights", json::Unknown::refuse,
//         json::field<&Rights::input>("input"),
//         json::field<&Rights::clipboard>("clipboard"),
//         json::field<&Rights::files>("files"));
//   }
//
//   struct Block {
//     std::string id;
//     std::optional<std::string> account;    // absent or null: none; written null
//     bool reported = false;
//   };
//   constexpr auto json_record(json::Tag<Block>) {
//     return json::record<Block>("Block", json::Unknown::skip,
//         json::field<&Block::id>("id"),                      // required
//         json::field<&Block::account>("account").dflt(),     // may be left off the array's end too
//         json::field<&Block::reported>("reported").dflt());  // absent: false; null refused
//   }
//
//   json::from_text<Block>(file_text);     // straight from text: a repeated key is refused,
//                                          // errors carry " at line L column C"
//   json::from_value<Block>(value);        // from a parsed value: keys in byte order, no position
//   json::from_value<Block>(value, json::NullName::unit_value);  // a found null named "unit value"
//                                          // in place of "null" (the agent records' wording)
//   json::from_text<std::vector<Block>>(text);
//   json::to_text(block);                  // {"id":..,"account":null,"reported":false}, declaration order
//   json::to_text(block, json::Style::pretty);
//   json::to_value(block);                 // a Value: written in key order
//
// Member options: .dflt() (may be absent; keeps the initialiser's value; may be cut off the end of
// the array form), .alias("second_spelling"), .omit_none() (an optional member that is none is left
// out when written). A member's codec follows from its C++ type (codec.h); name another with
// json::field<&T::m, Codec>("key"), e.g. json::Base64 for canonical base64 byte strings, or
// json::Optional<json::Base64>, json::List<json::Base64>.
//
// Both forms are read for every record: an object (unknown keys skipped or refused as the record
// says; missing required members: "missing field `x`"), or an array of the members in declaration
// order (too short: "invalid length N, expected struct X with M elements", N being the position of
// the first member that has no element and no default; too long: "trailing characters" from text,
// "invalid length N, expected fewer elements in array" from a value). Any other value: "invalid
// type: <found>, expected struct X".
//
// ---- Enumerations --------------------------------------------------------------------------------
//   enum class ShotMode { auto_, always, never };            // values 0..N-1, in table order
//   constexpr auto json_enum(json::Tag<ShotMode>) {
//     return json::enumeration<ShotMode>("auto", "always", "never");
//   }
// Written as the text; read from the text or from {"always": null} (.accept_empty_map() also takes
// {"always": {}}). Errors: "unknown variant `x`, expected one of `auto`, `always`, `never`"; from a
// value "invalid value: map, expected map with a single key" and "invalid type: ..., expected string
// or map"; from text anything else is "expected value".
//
// ---- Tagged unions (tag inside) --------------------------------------------------------------------
//   struct Zoom { std::array<int64_t, 4> region{}; std::optional<uint32_t> max_side; };
//   constexpr auto json_record(json::Tag<Zoom>) {
//     return json::record<Zoom>("Action::Zoom", json::Unknown::skip, ...).struct_variant();
//   }
//   using Action = std::variant<Screenshot, Zoom, ...>;   // declare json_union in Action's namespace
//   constexpr auto json_union(json::Tag<Action>) {
//     return json::tagged_union<Action>("action", "Action", "screenshot", "zoom", ...);
//   }
// Written {"action":"zoom","region":[..],"max_side":null}; read from an object (tag anywhere) or an
// array whose first element is the tag.
//
// ---- Writing by hand -------------------------------------------------------------------------------
//   std::string out; json::Writer w(out);  // or Style::pretty
//   w.begin_object(); w.key("t"); w.string("status"); w.key("n"); w.u64(3); w.end_object();
#include "quil/base/json/codec.h"
#include "quil/base/json/read.h"
#include "quil/base/json/value.h"
#include "quil/base/json/write.h"
