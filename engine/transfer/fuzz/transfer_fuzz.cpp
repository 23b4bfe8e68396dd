// libFuzzer target over what the peer sends the transfer engine: the offer announcement (blob kind 5),
// the listing a save reads, and the five transfer records fed into an engine with a live offer and
// an open stream. The first byte chooses the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fx_listing.h"
#include "fx_state.h"
#include "reader.h"

namespace {

int make_picture(void*, uint8_t** out, uint64_t* len) {
  *out = static_cast<uint8_t*>(std::malloc(3000));
  std::memset(*out, 7, 3000);
  *len = 3000;
  return 0;
}

void parse_offer(const uint8_t* data, size_t size) {
  std::vector<TransferOfferItem> items(4096);
  std::vector<char> names(size + 8208);
  TransferOffer offer{};
  if (kvx::fx_parse_offer(data, size, &offer, items.data(), 4096, names.data(), names.size()) != 0) return;
  for (int32_t i = 0; i < offer.count; ++i)
    if (std::strlen(items[i].name) > 1023 || std::strchr(items[i].name, '/')) std::abort();
}

void read_listing(const uint8_t* data, size_t size) {
  size_t pos = 0;
  kvx::ListingEntry e;
  int rc;
  while ((rc = kvx::fx_next_listing_entry(data, size, &pos, &e)) == 1) {
    if (pos > size || e.name[0] == '/' || std::strcmp(e.name, "..") == 0 || std::strncmp(e.name, "../", 3) == 0 ||
        std::strstr(e.name, "/../") || std::strchr(e.name, '\\'))
      std::abort();
  }
}

// Records: [kind 0..4 → 15..19][u16 length][body] repeated; a kind byte above 4 runs a pacing step.
void feed_records(const uint8_t* data, size_t size) {
  // One engine for the whole run (its worker thread stays); each input starts a fresh session.
  static kvx::FxEngine* fx = [] {
    kvx::FxCallbacks cb;
    cb.send_record = [](void*, uint8_t, const uint8_t*, size_t) {};
    return kvx::fx_create(cb, nullptr, nullptr);
  }();
  if (!fx) return;
  kvx::fx_link(fx, true);
  TransferItemSpec pic{};
  pic.kind = 2;
  pic.make_picture = make_picture;
  kvx::fx_set_local_items(fx, &pic, 1, 0);
  const int stream = kvx::fx_open_stream(fx, 1, 0, 0);
  uint64_t now = 1'000'000;
  uint8_t room[1165];
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    const size_t len = std::min<size_t>(data[at + 1] | data[at + 2] << 8, size - at - 3);
    const uint8_t* body = data + at + 3;
    at += 3 + len;
    now += 7'000;
    if (kind > 4) {
      kvx::fx_pace(fx, 20'000, now);
      kvx::fx_next_record(fx, room, sizeof room);
      continue;
    }
    kvx::Reader r(body, len);
    kvx::fx_on_record(fx, static_cast<uint8_t>(15 + kind), r, kind == 1 ? static_cast<int64_t>(len) - 8 : -1, now);
  }
  uint8_t buf[64];
  kvx::fx_read(fx, stream, buf, sizeof buf, 0);
  while (kvx::fx_next_record(fx, room, sizeof room) != 0) {
  }
  kvx::fx_link(fx, false);
  kvx::fx_close_stream(fx, stream);
  kvx::fx_set_mask(fx, kvx::kFxBitsAll);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] % 3) {
    case 0: parse_offer(data + 1, size - 1); break;
    case 1: read_listing(data + 1, size - 1); break;
    default: feed_records(data + 1, size - 1); break;
  }
  return 0;
}
