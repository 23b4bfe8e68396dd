#pragma once
// Compact JSON text for the few free values this library writes itself (the hand-off record, the proof
// header and claims, the JWK thumbprint input). Strings are escaped as the project's JSON writer escapes
// them: quotation mark and backslash with a backslash, \b \t \n \f \r, other control characters as
// \u00xx, everything else (including "/" and non-ASCII UTF-8) unchanged.
#include <string>
#include <string_view>

namespace quil::account::detail {

template <class Out>
void json_write_escaped_str(Out& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  auto put = [&out](std::string_view t) { out.append(t.data(), t.size()); };
  put("\"");
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case 0x08: put("\\b"); break;
      case 0x09: put("\\t"); break;
      case 0x0a: put("\\n"); break;
      case 0x0c: put("\\f"); break;
      case 0x0d: put("\\r"); break;
      default:
        if (c < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
          put(std::string_view(esc, 6));
        } else {
          out.append(&ch, 1);
        }
    }
  }
  put("\"");
}

}  // namespace quil::account::detail
