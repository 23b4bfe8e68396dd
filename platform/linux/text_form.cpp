// Normalisation form C through ICU's UTF-16 interface.
#include "quil/platform/text_form.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <climits>
#include <vector>

namespace quil::text {

std::string nfc(std::string_view utf8) {
  const std::string kept(utf8);
  if (utf8.empty() || utf8.size() > size_t(INT32_MAX) / 2) return kept;
  UErrorCode e = U_ZERO_ERROR;
  const UNormalizer2* form = unorm2_getNFCInstance(&e);
  if (U_FAILURE(e)) return kept;
  // To UTF-16: ill-formed UTF-8 fails here rather than turning into replacement characters.
  int32_t units = 0;
  u_strFromUTF8(nullptr, 0, &units, utf8.data(), int32_t(utf8.size()), &e);
  if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return kept;
  e = U_ZERO_ERROR;
  std::vector<UChar> in(size_t(units) + 1);
  u_strFromUTF8(in.data(), int32_t(in.size()), &units, utf8.data(), int32_t(utf8.size()), &e);
  if (U_FAILURE(e)) return kept;
  if (unorm2_isNormalized(form, in.data(), units, &e) && U_SUCCESS(e)) return kept;
  e = U_ZERO_ERROR;
  const int32_t need = unorm2_normalize(form, in.data(), units, nullptr, 0, &e);
  if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return kept;
  e = U_ZERO_ERROR;
  std::vector<UChar> out(size_t(need) + 1);
  const int32_t made = unorm2_normalize(form, in.data(), units, out.data(), int32_t(out.size()), &e);
  if (U_FAILURE(e)) return kept;
  int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, out.data(), made, &e);
  if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return kept;
  e = U_ZERO_ERROR;
  std::string result(size_t(bytes), '\0');
  u_strToUTF8(result.data(), bytes, &bytes, out.data(), made, &e);
  if (U_FAILURE(e)) return kept;
  return result;
}

}  // namespace quil::text
