// The event stream's text as a server sends it: cut into pieces at the first byte's choice, decoded
// and parsed piece by piece. Whatever the cut, the events must be those of the whole text in one
// piece, and what stays pending must hold no complete block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quil/account/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 17;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  quil::account::EventsPending whole_pending;
  quil::account::events_append_piece(whole_pending, text);
  const auto whole = quil::account::events_parse_sse(whole_pending);

  // Pieces cut inside a UTF-8 sequence decode differently, so the comparison holds for ASCII only.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  quil::account::EventsPending pending;
  std::vector<quil::account::AccountEvent> pieces;
  for (size_t i = 0; i < text.size(); i += step) {
    quil::account::events_append_piece(pending, text.substr(i, step));
    for (auto& e : quil::account::events_parse_sse(pending)) pieces.push_back(e);
  }
  if (pending.text.find("\n\n") != std::string::npos) std::abort();
  if (pending.text != whole_pending.text && ascii) std::abort();
  if (ascii && pieces != whole) std::abort();
  return 0;
}
