#include "clip_handover.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "clip_log.h"
#include "quil/base/event.h"

namespace kvx::clip {
namespace {

std::atomic<int> g_com_pending{0};
std::once_flag g_com_once;
quil::Event* g_com_settled = nullptr;

quil::Event& settled_event() {
  std::call_once(g_com_once, [] { g_com_settled = new quil::Event(quil::Event::Reset::manual); });
  return *g_com_settled;
}

}  // namespace

int clip_com_security_pending(int pending) {
  quil::Event& e = settled_event();
  if (pending) {
    e.reset();
    g_com_pending = 1;
  } else {
    g_com_pending = 0;
    e.set();
  }
  return 0;
}

bool clip_com_security_pass(int wait_ms) {
  if (!g_com_pending.load()) return true;
  if (settled_event().wait_for(std::chrono::milliseconds(wait_ms))) return true;
  clip_log("COM security still not set after a minute: going on without it");
  return false;
}

ClipOfferCopy::ClipOfferCopy(const TransferOffer& o) : offer(o.offer), kind(o.kind), x(o.x), y(o.y) {
  text = o.text ? o.text : "";
  const int n = o.items && o.count > 0 ? o.count : 0;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) names.emplace_back(o.items[i].name ? o.items[i].name : "");
  for (int i = 0; i < n; ++i) items.push_back({o.items[i].kind, o.items[i].size, names[static_cast<size_t>(i)].c_str()});
}

TransferOffer ClipOfferCopy::view() const {
  TransferOffer o{};
  o.offer = offer;
  o.kind = kind;
  o.x = x;
  o.y = y;
  o.text = text.c_str();
  o.count = static_cast<int32_t>(items.size());
  o.items = items.empty() ? nullptr : items.data();
  return o;
}

int ClipOfferCopy::items_and_bytes(uint64_t* bytes) const {
  uint64_t sum = 0;
  for (const auto& it : items) sum += it.size;
  if (bytes) *bytes = sum;
  return static_cast<int>(items.size());
}

std::unique_ptr<ClipOfferCopy> fx_offer_copy(const TransferOffer& offer) {
  return std::make_unique<ClipOfferCopy>(offer);
}

namespace {
// The object is made on a thread of its own, as in the multithreaded apartment, and stays alive there
// for whoever unmarshals it.
std::vector<uint8_t> marshal_on_thread(ClipHolder* holder, const TransferOffer& offer) {
  std::vector<uint8_t> block;
  try {
    std::thread t([&] { block = quil::ole::marshal_data_object(clip_data_object_new(holder, offer)); });
    t.join();
  } catch (const std::system_error&) {
    return {};
  }
  return block;
}
}  // namespace

std::vector<uint8_t> clip_mta_call(ClipHolder* holder, const TransferOffer& offer) {
  clip_com_security_pass();
  return marshal_on_thread(holder, offer);
}

std::shared_ptr<quil::ole::DataObject> clip_mta_call2(ClipHolder* holder, const TransferOffer& offer) {
  clip_com_security_pass();
  std::vector<uint8_t> block = marshal_on_thread(holder, offer);
  std::shared_ptr<quil::ole::DataObject> obj;
  if (block.empty() || quil::ole::failed(quil::ole::unmarshal_data_object(block.data(), block.size(), obj)))
    return nullptr;
  return obj;
}

}  // namespace kvx::clip
