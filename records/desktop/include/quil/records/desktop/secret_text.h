#pragma once
// A text member that holds a secret (an owner-discovery secret, a pair's secret): kept in a wiping
// buffer, and read so that no copy of it is left behind in freed memory.
//
//   struct PairWire { quil::SecretBytes secret; std::string host_key; };
//   json::field<&PairWire::secret, SecretText>("secret")
//
// Read: a JSON string only ("a string"), like any text. From text the string is decoded into a
// scratch buffer sized up front from the raw text, so it never regrows, and the scratch is wiped
// whether the read succeeds or fails part-way. From a parsed value the bytes are copied straight
// from the value's text (the parsed value is the caller's). Written: as the JSON string of its
// bytes; the output, like a JSON value made with to_value, is the caller's to wipe. A reading
// error of a record that holds a secret is never logged: a misplaced text is quoted in it.
#include "quil/base/json.h"
#include "quil/base/secure.h"
#include "quil/records/account/fields.h"

namespace quil::records {

// One adapter for every record that holds a secret text: the account records' own.
using account::SecretText;

}  // namespace quil::records
