#include "quil/records/account/fields.h"

namespace quil::account {

bool SecretText::read(json::TextReader& r, SecretBytes& v) {
  // Measure the quoted text on a copy of the reader: its raw length bounds the unescaped length,
  // since no escape yields more bytes than it is written with.
  json::TextReader probe = r;
  size_t raw = 0;
  if (probe.peek_ws() == '"') {
    probe.eat();
    for (int c = probe.peek(); c >= 0 && c != '"'; c = probe.peek()) {
      probe.eat();
      ++raw;
      if (c == '\\' && probe.peek() >= 0) {
        probe.eat();
        ++raw;
      }
    }
  }
  std::string text;
  text.reserve(raw);
  const bool ok = r.read_string(text);
  if (ok) v = SecretBytes(text.data(), text.size());
  secure_zero(text.data(), text.size());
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
