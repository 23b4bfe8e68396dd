// Key names, chords and the mapping of screenshot points onto the remote screen.
#include <array>
#include <cmath>
#include <limits>

#include "quil/agent/act.h"
#include "quil/agent/field_text.h"

namespace quil::agent {

namespace {

struct Named {
  std::string_view name;
  uint16_t code;
};

constexpr std::array<Named, 23> kModifiers{{
    {"ctrl", kLeftCtrl},       {"control", kLeftCtrl},   {"ctrl_l", kLeftCtrl},   {"control_l", kLeftCtrl},
    {"shift", kLeftShift},     {"shift_l", kLeftShift},  {"alt", kLeftAlt},       {"opt", kLeftAlt},
    {"option", kLeftAlt},      {"alt_l", kLeftAlt},      {"cmd", kLeftGui},       {"win", kLeftGui},
    {"meta", kLeftGui},        {"super", kLeftGui},      {"command", kLeftGui},   {"windows", kLeftGui},
    {"meta_l", kLeftGui},      {"super_l", kLeftGui},    {"ctrl_r", kRightCtrl},  {"control_r", kRightCtrl},
    {"shift_r", kRightShift},  {"alt_r", kRightAlt},     {"altgr", kRightAlt},
}};
constexpr std::array<Named, 3> kModifiersMore{{{"iso_level3_shift", kRightAlt}, {"meta_r", kRightGui},
                                               {"super_r", kRightGui}}};

constexpr std::array<Named, 52> kNamedKeys{{
    {"enter", 0x28},       {"return", 0x28},     {"esc", 0x29},          {"escape", 0x29},
    {"backspace", 0x2A},   {"tab", 0x2B},        {"iso_left_tab", 0x2B}, {"space", 0x2C},
    {"minus", 0x2D},       {"equal", 0x2E},      {"bracketleft", 0x2F},  {"bracketright", 0x30},
    {"backslash", 0x31},   {"semicolon", 0x33},  {"quote", 0x34},        {"apostrophe", 0x34},
    {"grave", 0x35},       {"backtick", 0x35},   {"comma", 0x36},        {"period", 0x37},
    {"slash", 0x38},       {"capslock", 0x39},   {"caps_lock", 0x39},    {"print", 0x46},
    {"printscreen", 0x46}, {"scroll_lock", 0x47}, {"pause", 0x48},       {"ins", 0x49},
    {"insert", 0x49},      {"home", 0x4A},       {"pgup", 0x4B},         {"prior", 0x4B},
    {"pageup", 0x4B},      {"page_up", 0x4B},    {"del", 0x4C},          {"delete", 0x4C},
    {"end", 0x4D},         {"pgdn", 0x4E},       {"next", 0x4E},         {"pagedown", 0x4E},
    {"page_down", 0x4E},   {"right", 0x4F},      {"arrowright", 0x4F},   {"left", 0x50},
    {"arrowleft", 0x50},   {"down", 0x51},       {"arrowdown", 0x51},    {"up", 0x52},
    {"arrowup", 0x52},     {"num_lock", 0x53},   {"kp_enter", 0x58},     {"menu", 0x65},
}};

template <size_t N>
std::optional<uint16_t> look_up(const std::array<Named, N>& table, std::string_view name) {
  for (const Named& n : table)
    if (n.name == name) return n.code;
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const size_t a = s.find_first_not_of(blanks);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    pieces.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return pieces;
    start = plus + 1;
  }
}

}  // namespace

std::optional<uint16_t> modifier_code(std::string_view name) {
  if (auto c = look_up(kModifiers, name)) return c;
  return look_up(kModifiersMore, name);
}

std::optional<std::pair<uint16_t, bool>> key_for_char(char32_t c) {
  if (c >= 'a' && c <= 'z') return std::pair{static_cast<uint16_t>(0x04 + (c - 'a')), false};
  if (c >= 'A' && c <= 'Z') return std::pair{static_cast<uint16_t>(0x04 + (c - 'A')), true};
  constexpr std::u32string_view digits = U"1234567890", shifted_digits = U"!@#$%^&*()";
  if (size_t i = digits.find(c); i != std::u32string_view::npos) return std::pair{static_cast<uint16_t>(0x1E + i), false};
  if (size_t i = shifted_digits.find(c); i != std::u32string_view::npos)
    return std::pair{static_cast<uint16_t>(0x1E + i), true};
  // The first three keys (line feed, tab, blank) have no shifted character.
  constexpr std::u32string_view plain = U"\n\t -=[]\\;'`,./", shifted(U"\0\0\0_+{}|:\"~<>?", 14);
  constexpr std::array<uint16_t, 14> codes{0x28, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F, 0x30,
                                           0x31, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
  if (size_t i = plain.find(c); i != std::u32string_view::npos) return std::pair{codes[i], false};
  if (c != 0)
    if (size_t i = shifted.find(c); i != std::u32string_view::npos) return std::pair{codes[i], true};
  return std::nullopt;
}

std::optional<uint16_t> key_name_code(std::string_view raw) {
  const std::string name = ascii_lower(trim(raw));
  if (name.empty()) return std::nullopt;
  if (auto m = modifier_code(name)) return m;
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<uint16_t>(0x04 + (c - 'a'));
    if (c >= '1' && c <= '9') return static_cast<uint16_t>(0x1E + (c - '1'));
    if (c == '0') return 0x27;
    auto k = key_for_char(static_cast<unsigned char>(c));
    if (k && !k->second && c != '\n' && c != '\t' && c != ' ') return k->first;
    return std::nullopt;
  }
  if (name[0] == 'f' && name.size() <= 4) {
    const std::string_view rest = std::string_view(name).substr(1);
    if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string_view::npos) {
      const int n = std::stoi(std::string(rest));
      if (n >= 1 && n <= 12) return static_cast<uint16_t>(0x3A + n - 1);
      if (n >= 13 && n <= 24) return static_cast<uint16_t>(0x68 + n - 13);
      return std::nullopt;
    }
  } else if (name[0] == 'f' && name.find_first_not_of("0123456789", 1) == std::string::npos) {
    return std::nullopt;  // a number too long for any F key
  }
  return look_up(kNamedKeys, name);
}

tl::expected<std::vector<uint16_t>, std::string> chord_parse(std::string_view chord) {
  const auto pieces = split_plus(chord);
  for (std::string_view p : pieces)
    if (p.empty()) return tl::unexpected("not a key: " + debug_quoted(json::echo_cut(chord)));
  std::vector<uint16_t> codes;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    auto code = last ? key_name_code(pieces[i]) : modifier_code(ascii_lower(pieces[i]));
    if (!code) return tl::unexpected("unknown key " + debug_quoted(json::echo_cut(pieces[i])) + " in " + debug_quoted(json::echo_cut(chord)));
    codes.push_back(*code);
  }
  return codes;
}

bool chord_copies(std::span<const uint16_t> chord) {
  if (chord.empty()) return false;
  auto holds = [&](uint16_t k) { return std::find(chord.begin(), chord.end(), k) != chord.end(); };
  const uint16_t last = chord.back();
  if ((holds(kLeftCtrl) || holds(kLeftGui)) && (last == kKeyC || last == kKeyX)) return true;
  return holds(kLeftCtrl) && last == kKeyInsert;
}

tl::expected<std::vector<uint16_t>, std::string> act_parse_modifiers(std::string_view text) {
  std::vector<uint16_t> codes;
  for (std::string_view piece : split_plus(text)) {
    auto code = modifier_code(ascii_lower(trim(piece)));
    if (!code) return tl::unexpected("not a modifier: " + json::echo_cut(piece));
    codes.push_back(*code);
  }
  return codes;
}

// ---- geometry ----

tl::expected<MappedPoint, std::string> act_map_point(const PictureGeometry& shot, uint32_t screen_w,
                                                     uint32_t screen_h, int64_t x, int64_t y) {
  if (x < 0 || y < 0 || x >= int64_t(shot.picture_w) || y >= int64_t(shot.picture_h))
    return tl::unexpected("(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the screenshot (" +
                          std::to_string(shot.picture_w) + "x" + std::to_string(shot.picture_h) + ")");
  auto axis = [](uint32_t current, int64_t v, uint32_t picture) {
    const double scaled = std::round(double(current) * double(v) / double(picture));  // halves away from 0
    int32_t r = 0;
    if (std::isnan(scaled)) r = 0;
    else if (scaled >= double(std::numeric_limits<int32_t>::max())) r = std::numeric_limits<int32_t>::max();
    else if (scaled <= double(std::numeric_limits<int32_t>::min())) r = std::numeric_limits<int32_t>::min();
    else r = static_cast<int32_t>(scaled);
    const int32_t last = static_cast<int32_t>(int64_t(current) - 1 > INT32_MAX ? INT32_MAX : int64_t(current) - 1);
    return std::min(r, last);
  };
  MappedPoint p;
  p.x = axis(screen_w, x, shot.picture_w);
  p.y = axis(screen_h, y, shot.picture_h);
  p.rescaled = screen_w != shot.frame_w || screen_h != shot.frame_h;
  return p;
}

std::pair<uint32_t, uint32_t> act_screen_size(AgentSession& session) {
  {
    std::lock_guard lock(session.info_m);
    if (session.screen_size) return *session.screen_size;
  }
  if (session.act.geometry) return {session.act.geometry->frame_w, session.act.geometry->frame_h};
  return {1, 1};
}

}  // namespace quil::agent
