// The front end's argument records, read from their parsed values, and the results written for it.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>

#include "korvex/engine.h"
#include "quil/records/desktop/front_end.h"
#include "read_helpers.h"

using namespace quil::records;
using namespace quil::records::testing;

namespace {

const char* kMenu =
    R"({"about":"A","settings":"S","services":"Sv","hide":"H","hideOthers":"HO","showAll":"SA","quit":"Q",)"
    R"("edit":"E","undo":"U","redo":"R","cut":"C","copy":"Cp","paste":"P","selectAll":"SeA","window":"W",)"
    R"("minimize":"M","zoom":"Z","close":"Cl")";

std::string menu_with(std::string_view more) { return std::string(kMenu) + std::string(more) + "}"; }

std::string texts(int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += i ? ",\"t\"" : "\"t\"";
  return s + "]";
}

}  // namespace

TEST(FrontEndArgs, ReadOrRefusedWithExactTexts) {
  std::string no_close = kMenu;
  no_close.resize(no_close.find(",\"close\""));
  std::string no_about_close = "{" + no_close.substr(no_close.find("\"settings\""));
  const struct {
    const char* record;
    std::string text;
    std::string outcome;
  } cases[] = {
      {"menu", menu_with(R"(,"help":"?")"), "ok"},
      {"menu", no_close + "}", "missing field `close`"},
      {"menu", no_about_close + "}", "missing field `about`"},
      {"menu", texts(18), "ok"},
      {"menu", texts(17), "invalid length 17, expected struct MenuTexts with 18 elements"},
      {"menu", texts(19), "invalid length 19, expected fewer elements in array"},
      {"menu", menu_with(R"(,"undo":3)"), "invalid type: integer `3`, expected a string"},
      {"menu", "true", "invalid type: boolean `true`, expected struct MenuTexts"},
      {"overlay", R"({"x":1,"y":2.5,"width":300,"height":40,"radius":-3})", "ok"},
      {"overlay", R"({"x":"1","y":2.5,"width":300,"height":40,"radius":-3})",
       R"(invalid type: string "1", expected f64)"},
      {"overlay", R"([1,2,3,4])", "invalid length 4, expected struct Overlay with 5 elements"},
      {"rect", R"({"x":0,"y":0,"width":10,"height":10})", "ok"},
      {"rect", R"([0,0,10,10])", "ok"},
      {"rect", R"({"x":0,"y":0,"width":10,"height":10,"radii":[1,2,3]})",
       "invalid length 3, expected an array of length 4"},
      {"rect", R"({"x":0,"y":0,"width":10,"height":10,"radii":[1,2,3,4,5]})",
       "invalid length 5, expected fewer elements in array"},
      {"rect", R"({"x":0,"y":0,"width":10,"height":10,"radii":null})",
       "invalid type: null, expected an array of length 4"},
      {"rect", R"({"x":0,"y":0,"width":10,"height":10,"radii":[1,2,"3",4]})",
       R"(invalid type: string "3", expected f64)"},
      {"rect", R"({"x":0,"y":0,"height":10})", "missing field `width`"},
      {"rect", R"([0,0,10])", "invalid length 3, expected struct Rect with 5 elements"},
      {"rect", R"([0,0,10,10,[0,0,0,0],1])", "invalid length 6, expected fewer elements in array"},
      {"pair", R"({"secret":"not hex","host_key":"zz","x":1})", "ok"},
      {"pair", R"({"secret":"s"})", "missing field `host_key`"},
      {"pair", R"({"secret":1,"host_key":"k"})", "invalid type: integer `1`, expected a string"},
      {"pair", R"(["s"])", "invalid length 1, expected struct PairArg with 2 elements"},
      {"pair", R"("s")", R"(invalid type: string "s", expected struct PairArg)"},
      {"block", "{}", "ok"},
      {"block", "[]", "ok"},
      {"block", R"({"report":null})", "invalid type: null, expected a boolean"},
      {"block", R"({"claimed":7})", "invalid type: integer `7`, expected a string"},
      {"block", R"([true,"bank",1])", "invalid length 3, expected fewer elements in array"},
      {"block", "5", "invalid type: integer `5`, expected struct BlockArg"},
  };
  for (const auto& c : cases) {
    const std::string_view r = c.record;
    const std::string got = r == "menu"      ? value_outcome<MenuTexts>(c.text)
                            : r == "overlay" ? value_outcome<Overlay>(c.text)
                            : r == "rect"    ? value_outcome<Rect>(c.text)
                            : r == "pair"    ? value_outcome<PairArg>(c.text)
                                             : value_outcome<BlockArg>(c.text);
    EXPECT_EQ(got, c.outcome) << c.text;
  }
}

TEST(FrontEndArgs, ValuesAndDefaults) {
  const auto menu = value_read<MenuTexts>(menu_with(""));
  EXPECT_EQ(menu.hide_others, "HO");
  EXPECT_EQ(menu.select_all, "SeA");
  EXPECT_EQ(menu.close, "Cl");
  EXPECT_EQ(value_read<Overlay>(R"({"x":1,"y":2.5,"width":300,"height":40,"radius":-3})"),
            (Overlay{1.0, 2.5, 300.0, 40.0, -3.0}));
  EXPECT_EQ(value_read<Rect>(R"([1,2,3,4])").radii, (std::array<double, 4>{0, 0, 0, 0}));
  EXPECT_EQ(value_read<Rect>(R"({"x":0,"y":0,"width":1,"height":1,"radii":[1,2,3,4.5]})").radii,
            (std::array<double, 4>{1, 2, 3, 4.5}));
  EXPECT_EQ(value_read<BlockArg>("{}"), (BlockArg{false, std::nullopt}));
  EXPECT_EQ(value_read<BlockArg>("[true]"), (BlockArg{true, std::nullopt}));
  EXPECT_EQ(value_read<BlockArg>(R"({"claimed":null})"), (BlockArg{false, std::nullopt}));
  EXPECT_EQ(value_read<BlockArg>(R"([false,"police"])"), (BlockArg{false, "police"}));
  const auto pair = value_read<PairArg>(R"(["s3cret","hk"])");
  EXPECT_EQ(pair.secret.view(), "s3cret");
  EXPECT_EQ(pair.host_key, "hk");

  // The optional arguments: absent or null is none; anything else must read.
  const auto args = *json::parse(R"({"a":null,"b":{"report":true},"c":"x"})");
  EXPECT_EQ(*optional_arg<BlockArg>(args.find("a")), std::nullopt);
  EXPECT_EQ(*optional_arg<BlockArg>(args.find("missing")), std::nullopt);
  EXPECT_EQ(*optional_arg<BlockArg>(args.find("b")), (BlockArg{true, std::nullopt}));
  EXPECT_EQ(optional_arg<BlockArg>(args.find("c")).error().message(),
            R"(invalid type: string "x", expected struct BlockArg)");

  EXPECT_EQ(*overlays_from_value(json::Array{}), std::vector<Overlay>{});
  EXPECT_EQ(overlays_from_value(json::Value()).error().message(), "invalid type: null, expected a sequence");
  EXPECT_EQ(overlays_from_value(*json::parse(R"([[0,0,1,1,0],"o"])")).error().message(),
            R"(invalid type: string "o", expected struct Overlay)");
  EXPECT_EQ(overlays_from_value(*json::parse(R"([[0,0,1,1,0],{"x":0,"y":0,"width":1,"height":1,"radius":0}])"))->size(),
            2u);
}

TEST(FrontEndResults, WrittenByteForByte) {
  EXPECT_EQ(json::to_text(EngineConfig{}), R"({"host":true,"viewer":true,"connect_attempts":true})");
  EXPECT_EQ(json::to_text(EngineConfig{true, true, true, "cairo"}),
            R"({"host":true,"viewer":true,"connect_attempts":true,"viewer_composition":"cairo"})");
  EXPECT_EQ(json::to_text(Permissions{}), R"({"screen_recording":true,"accessibility":true})");
  EXPECT_EQ(json::compact_text(json::to_value(Item{"c1", false, std::nullopt})),
            R"({"id":"c1","online":false,"rtt_ms":null})");
  EXPECT_EQ(json::compact_text(json::to_value(std::vector<Item>{{"c2", true, 4294967295u}})),
            R"([{"id":"c2","online":true,"rtt_ms":4294967295}])");
  EXPECT_EQ(json::to_text(AddressRotation{"012345678", "2025-01-02T12:35:00Z"}),
            R"({"address":"012345678","rotates_at":"2025-01-02T12:35:00Z"})");
}

TEST(FrontEndResults, HostStatusInBothOrders) {
  HostStatus s;
  s.address = "123456789";
  EXPECT_EQ(host_status_text(s),
            R"({"address":"123456789","address_mode":"fixed","address_rotates_at":null,"online":false,"region":null,)"
            R"("rtt_ms":null,"incoming_mode":"on-request","accept_requests":false,"allow_agents":false,)"
            R"("permissions":{"screen_recording":true,"accessibility":true}})");
  EXPECT_EQ(json::compact_text(host_status_value(s)),
            R"({"accept_requests":false,"address":"123456789","address_mode":"fixed","address_rotates_at":null,)"
            R"("allow_agents":false,"incoming_mode":"on-request","online":false,)"
            R"("permissions":{"accessibility":true,"screen_recording":true},"region":null,"rtt_ms":null})");

  s.assistance_id = "as-1";
  s.address_mode = AddressMode::rotating;
  s.address_rotates_at = "2025-01-02T12:35:00Z";
  s.online = true;
  s.region = "eu";
  s.rtt_ms = 42;
  s.incoming_mode = IncomingMode::unattended;
  s.accept_requests = true;
  s.allow_agents = true;
  s.session = *json::parse(R"({"viewer":"v","since":1})");
  s.host_key = "hk";
  s.permanent_id = "pid";
  EXPECT_EQ(host_status_text(s),
            R"({"assistance_id":"as-1","address":"123456789","address_mode":"rotating",)"
            R"("address_rotates_at":"2025-01-02T12:35:00Z","online":true,"region":"eu","rtt_ms":42,)"
            R"("incoming_mode":"unattended","accept_requests":true,"allow_agents":true,)"
            R"("permissions":{"screen_recording":true,"accessibility":true},"session":{"since":1,"viewer":"v"},)"
            R"("host_key":"hk","permanent_id":"pid"})");
  EXPECT_EQ(json::compact_text(host_status_value(s)),
            R"({"accept_requests":true,"address":"123456789","address_mode":"rotating",)"
            R"("address_rotates_at":"2025-01-02T12:35:00Z","allow_agents":true,"assistance_id":"as-1",)"
            R"("host_key":"hk","incoming_mode":"unattended","online":true,"permanent_id":"pid",)"
            R"("permissions":{"accessibility":true,"screen_recording":true},"region":"eu","rtt_ms":42,)"
            R"("session":{"since":1,"viewer":"v"}})");
}

TEST(FrontEndResults, AddressRotatesAtTheEndOfTheMinute) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint64_t t = 1735821296;  // 2025-01-02T12:34:56Z
  const struct {
    uint64_t unix_seconds;
    const char* rotates_at;
  } cases[] = {
      {t, "2025-01-02T12:35:00Z"},
      {t - 56, "2025-01-02T12:35:00Z"},            // the minute's first second
      {t + 3, "2025-01-02T12:35:00Z"},             // its last second
      {t + 4, "2025-01-02T12:36:00Z"},             // the next minute
      {1735822799, "2025-01-02T13:00:00Z"},        // 12:59:59
      {1735689599, "2025-01-01T00:00:00Z"},        // the year's last second
      {1709251199, "2024-03-01T00:00:00Z"},        // 2024-02-29T23:59:59
  };
  for (const auto& c : cases) {
    const auto r = pair_address_now(key, c.unix_seconds);
    EXPECT_EQ(r.rotates_at, c.rotates_at) << c.unix_seconds;
    ASSERT_EQ(r.address.size(), 9u);
    EXPECT_EQ(r.address, std::to_string(rv_minute_address(key.data(), 113, static_cast<uint32_t>(c.unix_seconds / 60), 0)));
  }
  EXPECT_EQ(pair_address_now(key, 0).rotates_at, "1970-01-01T00:01:00Z");
  // The minute is 32 bits and saturates; the rotation time follows from the saturated minute.
  const uint64_t far = 60ull << 32;
  EXPECT_EQ(pair_address_now(key, far).rotates_at, "10136-02-16T04:16:00Z");
  EXPECT_EQ(pair_address_now(key, far).address, pair_address_now(key, 18446744073709551615u).address);
  EXPECT_EQ(pair_address_now(key, far).address, std::to_string(rv_minute_address(key.data(), 113, UINT32_MAX, 0)));
  EXPECT_EQ(time_rfc3339_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(time_rfc3339_utc(951782400), "2000-02-29T00:00:00Z");
}
