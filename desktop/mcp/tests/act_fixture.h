#pragma once
// A remote screen for the act code on the test clock: a scripted grey scene (a function of the
// native pixel and the time), frames every 20 ms, input recorded with its time and confirmed by the
// host after a delay, screenshots and thumbnails sampled from the scene. Sleeping moves the clock.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quil/agent/act.h"
#include "quil/base/clock.h"
#include "quil/base/json/read.h"
#include "quil/base/json/write.h"
#include "session_fixture.h"

namespace quil::agent::testing {

constexpr uint64_t kMs = 1000;

using Scene = std::function<uint8_t(uint32_t x, uint32_t y, uint64_t t_us)>;

// A filled rectangle of native pixels, shown while `shown(t)` holds.
inline Scene with_rect(Scene under, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint8_t grey,
                       std::function<bool(uint64_t)> shown) {
  return [=](uint32_t x, uint32_t y, uint64_t t) {
    if (x >= x0 && x < x1 && y >= y0 && y < y1 && shown(t)) return grey;
    return under(x, y, t);
  };
}

struct ScriptedHost final : AgentHost {
  TestClock& clock;
  explicit ScriptedHost(TestClock& c) : clock(c) {}

  uint32_t screen_w = 1920, screen_h = 1080;
  Scene scene = [](uint32_t, uint32_t, uint64_t) { return uint8_t(128); };
  uint64_t frame_every_us = 20 * kMs;
  uint64_t ack_delay_us = 30 * kMs;
  bool acks = true;
  bool view = true;
  uint32_t seq_start = 0;
  // The answer to input while now < full_until: queue full.
  uint64_t full_until_us = 0;
  bool view_only = false;
  bool short_pictures = false;  // thumbnails one pixel short of their size, as a broken reply would be
  std::function<void(const InputEvent&, uint64_t)> on_input;
  // Called for every control message after it was recorded (a host answering "field?", ...).
  std::function<void(const std::string& name, const std::string& value)> on_control;
  std::optional<std::string> peer;  // the host's last reply text ("text 1a2b3c4d")
  std::optional<std::string> clip_text;  // what the remote clipboard holds (kind 1)

  struct Sent {
    InputEvent e;
    uint64_t at;
  };
  std::vector<Sent> inputs;
  std::vector<std::string> controls, requests;
  uint64_t status = 0;
  uint64_t screenshots = 0, thumbnails = 0;

  uint64_t now() const { return clock.mono_us(); }
  uint8_t at(uint32_t x, uint32_t y) const { return scene(x, y, now()); }

  // SessionViews
  void send_control(const std::string&, const std::string& name, const std::string& value) override {
    controls.push_back(name + "=" + value);
    if (on_control) on_control(name, value);
  }
  void set_agent_marks(const std::string&, bool, bool) override {}
  void set_view_state(const std::string&, uint8_t) override {}

  std::optional<Picture> screenshot(const std::string&, std::optional<Region> r, uint32_t longest, bool enlarge,
                                    uint8_t quality) override {
    if (!view) return std::nullopt;
    ++screenshots;
    const uint32_t w = r ? r->x1 - r->x0 : screen_w, h = r ? r->y1 - r->y0 : screen_h;
    const uint32_t side = std::max(w, h);
    double scale = longest == 0 ? 1.0 : double(longest) / side;
    if (!enlarge) scale = std::min(scale, 1.0);
    scale = std::min(scale, 4.0);
    Picture p;
    p.bytes = {0xFF, 0xD8, quality};
    p.mime = quality ? "image/jpeg" : "image/png";
    p.frame_w = screen_w;
    p.frame_h = screen_h;
    p.picture_w = std::max<uint32_t>(1, uint32_t(w * scale + 0.5));
    p.picture_h = std::max<uint32_t>(1, uint32_t(h * scale + 0.5));
    return p;
  }
  Thumbnail sample(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t longest) const {
    const uint32_t step = std::max<uint32_t>(1, (std::max(w, h) + longest - 1) / longest);
    Thumbnail t;
    t.width = w / step;
    t.height = h / step;
    t.grey.resize(size_t(t.width) * t.height);
    for (uint32_t y = 0; y < t.height; ++y)
      for (uint32_t x = 0; x < t.width; ++x) t.grey[size_t(y) * t.width + x] = at(x0 + x * step, y0 + y * step);
    if (short_pictures && !t.grey.empty()) t.grey.pop_back();
    return t;
  }
  std::optional<Thumbnail> frame_thumbnail(const std::string&, uint32_t longest) override {
    if (!view) return std::nullopt;
    ++thumbnails;
    return sample(0, 0, screen_w, screen_h, longest);
  }
  std::optional<RegionThumbnail> region_thumbnail(const std::string&, Region r, uint32_t longest) override {
    if (!view || r.x1 <= r.x0 || r.y1 <= r.y0 || longest == 0 || longest > 2560) return std::nullopt;
    return RegionThumbnail{sample(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0, longest), screen_w, screen_h};
  }
  std::optional<uint64_t> frame_counters(const std::string&) override {
    if (!view) return std::nullopt;
    return now() / frame_every_us;
  }
  InputAnswer send_input(const std::string&, const InputEvent& e) override {
    if (!view) return InputAnswer::no_view;
    if (view_only) return InputAnswer::refused;
    if (now() < full_until_us) return InputAnswer::queue_full;
    inputs.push_back({e, now()});
    if (on_input) on_input(e, now());
    return InputAnswer::accepted;
  }
  std::optional<uint32_t> last_frame(const std::string&) override {
    if (!view) return std::nullopt;
    return seq_start + uint32_t(inputs.size());
  }
  std::optional<uint32_t> frame_mark(const std::string&) override {
    if (!view) return std::nullopt;
    uint32_t acked = 0;
    if (acks)
      for (const Sent& s : inputs) acked += s.at + ack_delay_us <= now();
    return seq_start + acked;
  }
  std::optional<RemoteClipboardState> view_status(const std::string&) override {
    if (!view) return std::nullopt;
    RemoteClipboardState s;
    s.sequence = status;
    if (clip_text) {
      s.kind = 1;
      s.text = *clip_text;
      s.fresh = true;
    }
    return s;
  }
  bool send_request(const std::string&, const std::string& text) override {
    requests.push_back(text);
    return true;
  }
  bool busy(const std::string&) override { return false; }
  std::optional<std::string> peer_text(const std::string&) override { return peer; }
  // Files offered to the host's clipboard: offer 7, then 8, ...; "offer 7", "cancel 7" in `offers`.
  std::vector<std::string> offers;
  std::optional<uint32_t> offer_files(const std::string&, const std::vector<std::string>&, bool,
                                      std::optional<std::pair<int32_t, int32_t>>) override {
    const uint32_t n = 7 + uint32_t(std::count_if(offers.begin(), offers.end(), [](const std::string& o) {
                         return o.rfind("offer ", 0) == 0;
                       }));
    offers.push_back("offer " + std::to_string(n));
    return n;
  }
  void cancel_offer(const std::string&, uint32_t n) override { offers.push_back("cancel " + std::to_string(n)); }

  // The inputs as short words: "move 10,20", "down 1", "up 1", "wheel 0,3", "key+ 224", "key- 224", "char a".
  std::vector<std::string> words() const {
    std::vector<std::string> out;
    for (const Sent& s : inputs) {
      const InputEvent& e = s.e;
      switch (e.kind) {
      case 0: out.push_back("move " + std::to_string(e.x) + "," + std::to_string(e.y)); break;
      case 1: out.push_back(std::string(e.down ? "down " : "up ") + std::to_string(e.button)); break;
      case 2: out.push_back("wheel " + std::to_string(e.dx) + "," + std::to_string(e.dy)); break;
      case 3: out.push_back(std::string(e.down ? "key+ " : "key- ") + std::to_string(e.key)); break;
      default: out.push_back("char " + std::string(1, char(e.character))); break;
      }
    }
    return out;
  }
};

// A session with a scripted host, its act state holding a screenshot of the whole screen at 1:1.
struct ActFixture : Fixture {
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>(clock);
  std::shared_ptr<AgentSession> s = open("s1");
  std::atomic<bool> stop{false};
  // Things the host does at a later instant, run once sleeping reaches it.
  std::vector<std::pair<uint64_t, std::function<void()>>> later;
  ActContext ctx{*host, *s, s->act, &stop, SettleLimits{}, [this](uint64_t us) {
                   clock.advance_us(us);
                   run_due();
                 }};

  void at(uint64_t delay_us, std::function<void()> fn) { later.emplace_back(clock.mono_us() + delay_us, std::move(fn)); }
  void run_due() {
    for (size_t i = 0; i < later.size();) {
      if (later[i].first > clock.mono_us()) {
        ++i;
        continue;
      }
      auto fn = std::move(later[i].second);
      later.erase(later.begin() + std::ptrdiff_t(i));
      fn();
    }
  }

  void shot(uint32_t pw = 1920, uint32_t ph = 1080) {
    s->act.geometry = PictureGeometry{host->screen_w, host->screen_h, pw, ph};
    s->act.reference = host->frame_thumbnail(s->id, kThumbSide);
  }
  // The reply as the agent reads it: written out and read back, so parts of it that were written as
  // text beforehand are checked as JSON too.
  json::Value run(const json::Value& args) {
    auto parsed = act_args_parse(args);
    EXPECT_TRUE(parsed.has_value());
    const std::string text = json::compact_text(act_run_actions(*parsed, ctx));
    auto back = json::parse(text);
    EXPECT_TRUE(back.has_value()) << text;
    return back ? std::move(*back) : json::Value();
  }
  json::Value run_text(std::string_view actions, std::string_view extra = "") {
    auto v = json::parse("{\"session\":\"s1\",\"actions\":" + std::string(actions) + std::string(extra) + "}");
    EXPECT_TRUE(v.has_value()) << actions;
    return run(*v);
  }
};

inline const json::Value& results(const json::Value& r) { return *r.find("structuredContent")->find("results"); }
inline const json::Value& first_result(const json::Value& r) { return results(r).as_array().front(); }
inline const json::Value& results_of(const json::Value& r, size_t i) { return results(r).as_array().at(i); }
// A text member of a record, "<none>" when it has none.
inline std::string str(const json::Value& record, const char* key) {
  const json::Value* v = record.find(key);
  return v && v->is_string() ? v->as_string() : "<none>";
}

inline std::vector<std::string> texts(const json::Value& result) {
  std::vector<std::string> out;
  for (const json::Value& item : result.find("content")->as_array())
    out.push_back(item.find("type")->as_string() == "text" ? item.find("text")->as_string() : "<image>");
  return out;
}

}  // namespace quil::agent::testing
