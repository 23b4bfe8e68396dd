// Normalisation form C of received names.
#include <gtest/gtest.h>

#include <string>

#include "quil/platform/text_form.h"

TEST(TextForm, NamesComeInFormC) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"already composed", "R\u00e9sum\u00e9.txt", "R\u00e9sum\u00e9.txt"},
      {"plain ASCII", "notes/a b.txt", "notes/a b.txt"},
      {"empty", "", ""},
      {"e and a combining acute", "Re\u0301sume\u0301.txt", "R\u00e9sum\u00e9.txt"},
      {"marks in canonical order", "a\u0323\u0302", "\u1ead"},  // dot below before circumflex
      {"Hangul jamo", "\u1112\u1161\u11ab", "\ud55c"},
      {"a singleton", "\u212b", "\u00c5"},                     // ANGSTROM SIGN
      {"compatibility forms stay", "\ufb01le", "\ufb01le"},    // the fi ligature: NFKC's, not NFC's
      {"ill-formed UTF-8 stays as it came", std::string("e\xcc\x81\xff", 4), std::string("e\xcc\x81\xff", 4)},
      {"a cut sequence stays", std::string("e\xcc", 2), std::string("e\xcc", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(quil::text::nfc(c.in), c.out) << c.what;
}
