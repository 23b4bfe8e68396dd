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
