#include "quil/records/account/fields.h"

#include <string>

namespace quil::account {

bool SecretText::read(json::TextReader& r, SecretBytes& v) {
  // The raw length of the value bounds its decoded length (escapes only shrink), so one reserve
  // keeps the scratch in place while the reader appends to it.
  r.peek_ws();
  json::TextReader probe = r;
  probe.skip_value();
  std::string scratch;
  scratch.reserve(probe.pos() > r.pos() ? probe.pos() - r.pos() : 0);
  const bool ok = r.read_string(scratch);
  if (ok) v = SecretBytes(scratch.data(), scratch.size());
  secure_zero(scratch.data(), scratch.capacity());
  return ok;
}

bool SecretText::read(json::ValueReader& c, const json::Value& j, SecretBytes& v) {
  const std::string* s = j.if_string();
  if (!s) return c.fail_invalid_type(j, "a string");
  v = SecretBytes(s->data(), s->size());
  return true;
}

void SecretText::write(json::Writer& w, const SecretBytes& v) { w.string(v.view()); }

json::Value SecretText::to_value(const SecretBytes& v) { return v.view(); }

}  // namespace quil::account
