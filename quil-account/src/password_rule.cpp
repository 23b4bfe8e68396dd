#include "quil/account/password_rule.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "quil/base/secure.h"

namespace quil::account {
namespace {

// Common passwords that the length rule would let through: digit and keyboard runs (QWERTY and the
// Russian layout), alphabet runs, and common English and Russian words followed by digits.
constexpr std::array<std::string_view, 42> kCommon = {
    "1234567890", "0987654321", "1111111111", "1234512345",
    "qwertyuiop", "qwerty1234", "qwerty12345", "qwerty123456", "1q2w3e4r5t", "1q2w3e4r5t6y", "1qaz2wsx3edc",
    "asdfghjkl1", "йцукенгшщзхъ", "йцукен1234", "йцукен123456",
    "abcdefghij", "a123456789", "123456789a", "abc1234567",
    "password12", "password123", "password1234", "passw0rd123", "iloveyou12", "iloveyou123", "sunshine12",
    "princess12", "football12", "football123", "baseball12", "welcome123", "letmein123", "monkey1234",
    "dragon1234",
    "пароль1234", "parol12345", "любовь1234", "lyubov1234", "привет1234", "privet1234", "солнышко12",
    "solnyshko12",
};

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence stands as U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  out.reserve(s.size());  // never more code points than bytes: the buffer never moves and leaves no copy behind
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Full Unicode lower-casing (root locale: final sigma and multi-character mappings included), as UTF-8.
std::string lower(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  std::vector<UChar> u16(s.size() + 1);
  u_strFromUTF8WithSub(u16.data(), static_cast<int32_t>(u16.size()), &len16, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &err);
  std::vector<UChar> low(static_cast<size_t>(len16) * 3 + 1);
  int32_t low_len = u_strToLower(low.data(), static_cast<int32_t>(low.size()), u16.data(), len16, "", &err);
  std::string out(static_cast<size_t>(low_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), low_len, &err);
  secure_zero(u16.data(), u16.size() * sizeof(UChar));
  secure_zero(low.data(), low.size() * sizeof(UChar));
  if (U_FAILURE(err)) {
    secure_zero(out.data(), out.size());
    return {};
  }
  out.resize(static_cast<size_t>(out_len));
  return out;
}

class Wiped {
public:
  explicit Wiped(std::string s) : s_(std::move(s)) {}
  ~Wiped() { secure_zero(s_.data(), s_.size()); }
  const std::string& get() const { return s_; }

private:
  std::string s_;
};

}  // namespace

std::span<const std::string_view> signup_common_passwords() { return kCommon; }

bool signup_is_weak_password(std::string_view password, std::string_view context) {
  std::vector<UChar32> chars = code_points(password);
  struct WipeChars {
    std::vector<UChar32>& v;
    ~WipeChars() { secure_zero(v.data(), v.size() * sizeof(UChar32)); }
  } wipe{chars};
  if (chars.size() < 10 || chars.size() > 128) return true;

  Wiped low(lower(password));
  if (std::find(kCommon.begin(), kCommon.end(), low.get()) != kCommon.end()) return true;

  std::string part = lower(context.substr(0, context.find('@')));
  if (code_points(part).size() >= 3 && low.get().find(part) != std::string::npos) return true;

  // Counted in the wiped buffer itself; a set would keep the characters in nodes that are freed unwiped.
  std::sort(chars.begin(), chars.end());
  return std::unique(chars.begin(), chars.end()) - chars.begin() < 4;
}

}  // namespace quil::account
