#include "inspect_answer.h"

#include <chrono>
#include <memory>
#include <thread>

#include "inspect.h"
#include "inspect_walk.h"

namespace kvx::host {
namespace {

struct WalkFree {
  void operator()(InspectWalk* w) const { delete w; }
};

InspectTransform transform_now(HostCore& core, quil::desk::Desktop& desk) {
  InspectTransform t;
  const auto& v = core.video;
  t.pic_w = v.video_width.load();
  t.pic_h = v.video_height.load();
  t.screen_w = v.picture_width.load();
  t.screen_h = v.picture_height.load();
  if (t.screen_w <= 0 || t.screen_h <= 0) {
    const auto r = desk.virtual_screen();
    t.screen_w = r.w;
    t.screen_h = r.h;
  }
  if (t.pic_w <= 0 || t.pic_h <= 0) {
    t.pic_w = static_cast<int32_t>(t.screen_w);
    t.pic_h = static_cast<int32_t>(t.screen_h);
  }
  t.origin_x = v.origin_x.load();
  t.origin_y = v.origin_y.load();
  return t;
}

void pause_ms(InspectContext& c, int ms) {
  if (c.sleep_ms) c.sleep_ms(c.sleep_user, ms);
  else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Sends the reply. With wait, it counts as sent only once the viewer has acknowledged every piece:
// a reply that another blob replaced is sent again, all within the 2 s the field thread may spend.
void send_reply(InspectContext& c, const char* text, size_t len, int wait) {
  const auto* data = reinterpret_cast<const uint8_t*>(text);
  uint32_t number = 0;
  int r = c.link.send_blob(kBlobInspection, data, len, &number);
  if (!wait) return;
  for (int tries = 0; tries < kInspectSendTries && c.core.field.run.load(); ++tries) {
    if (r == 0) {
      const int state = c.link.blob_state(number);
      if (state == 1) return;  // delivered
      if (state == 0) {
        pause_ms(c, kInspectSendPauseMs);
        continue;
      }
      r = -2;  // replaced by another blob before it arrived: send it again
    }
    if (r != -2) return;
    pause_ms(c, kInspectSendPauseMs);
    r = c.link.send_blob(kBlobInspection, data, len, &number);
  }
}

}  // namespace

void host_inspect_answer(InspectContext& c, UiaSession* s, const char* request, int wait) {
  char id[24];
  int32_t region[4];
  int32_t has_region = 0;
  if (!inspect_parse_request(request, id, region, &has_region)) return;
  const char* word;
  {
    std::lock_guard<std::mutex> l(c.core.lock);
    word = agent_state_refusal(c.core.agent, c.clock());
  }
  std::unique_ptr<InspectWalk, WalkFree> walk;
  quil::desk::FrontProgram front;
  if (!word) {
    front = c.desk.front_program();
    const uint64_t window = c.desk.focus_window();
    if (agent_program_blocked(front.name.c_str())) {
      word = "blocked";
    } else if (!window) {
      word = "none";
    } else if (!s) {
      word = "denied";
    } else {
      walk.reset(inspect_walk_new());
      if (walk) {
        inspect_walk_init(walk.get(), transform_now(c.core, c.desk), has_region ? region : nullptr, c.clock());
        const int r = uia_walk_front_window(s, window, walk.get());
        word = r == 1 ? "timeout" : r < 0 ? "none" : walk->count == 0 ? "empty" : "ok";
      }
    }
  }
  std::unique_ptr<char[]> out(new (std::nothrow) char[kInspectReplySize]);
  if (!out) return;
  const size_t len = inspect_format_reply(walk.get(), id, word ? word : "none", front.name.c_str(),
                                          front.title.c_str(), out.get(), kInspectReplySize);
  send_reply(c, out.get(), len, wait);
}

}  // namespace kvx::host
