// The view's readers of the host's blobs and the offer text it builds from the host's item names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "blobs.h"
#include "events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kvx::viewer::read_pointer_shape(data, size);
  (void)kvx::viewer::read_tree_text(data, size);
  const std::string name(reinterpret_cast<const char*>(data), size);
  TransferOfferItem items[2] = {{0, size, name.c_str()}, {2, 1, "image.png"}};
  TransferOffer offer{1, 1, 0, 0, "", 2, items};
  (void)kvx::viewer::view_offer_json(offer, "clipboard");
  return 0;
}
