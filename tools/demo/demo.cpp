// The demo: runs what the system can do so far and says what it did.
//
// It starts our rendezvous server on loopback, an Xvfb with a small desktop in it, a host (the
// engine's host object, on that Xvfb) with a session password, and a second Xvfb where a view (the
// engine's viewer object) puts its picture window into a plain window. The host registers and gets a
// nine-digit id; the view looks that id up, runs the password-authenticated handshake with the host,
// and the session comes up. Both sides print the six-digit confirmation code they derived; then the
// viewer types into the window on the host's screen and the demo prints what the window got. What the
// view's window shows goes to demo-out/host-screen.png, and both whole displays to
// demo-out/host-display.png and demo-out/viewer-display.png. Then the host offers a file, the
// viewer saves it into its own folder, and both print the file's SHA-256. Copied texts cross both
// ways; a picture copied on the host is pasted on the viewer and a file copied on the viewer is
// pasted on the host, each pulled only at the paste.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "a11y_bus.h"
#include "agent_view.h"
#include "clip_announce.h"
#include "clip_picture.h"
#include "crisp.h"
#include "endpoint.h"
#include "korvex/engine.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "quil/base/hex.h"
#include "quil/media/resample.h"
#include "quil/platform/process.h"
#include "pulse_daemon.h"
#include "tone.h"
#include "xclip.h"
#include "quil/rendezvous/udp_server.h"
#include "session.h"
#include "xvfb.h"

namespace {

void say(const std::string& line) { log_print_wrap("demo", line.c_str()); }

std::string make_dir() {
  char tmpl[] = "/tmp/quil-demo-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// What an app hears: status texts and whether its session is up.
struct Heard {
  const char* who;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<uint32_t, std::string>> status;
  int32_t saved = 0;  // the save's end: 1, or a negative code
  std::string saved_path;
  bool up = false;

  explicit Heard(const char* name) : who(name) {}
  static void on_status(void* u, uint32_t kind, const char* text) {
    auto* s = static_cast<Heard*>(u);
    say(std::string(s->who) + " status " + std::to_string(kind) + ": " + text);
    std::lock_guard<std::mutex> l(s->m);
    s->status.emplace_back(kind, text);
    s->cv.notify_all();
  }
  static void on_session(void* u, int on) {
    auto* s = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(s->m);
    s->up = on != 0;
    s->cv.notify_all();
  }
  static void on_save(void* u, uint32_t, uint64_t, uint64_t, int32_t state, const char* path) {
    auto* s = static_cast<Heard*>(u);
    if (state == 0) return;
    std::lock_guard<std::mutex> l(s->m);
    s->saved = state;
    s->saved_path = path ? path : "";
    s->cv.notify_all();
  }
  std::string wait_status(uint32_t kind) {
    std::unique_lock<std::mutex> l(m);
    std::string text;
    cv.wait_for(l, std::chrono::seconds(20), [&] {
      for (auto& [k, t] : status)
        if (k == kind) return text = t, true;
      return false;
    });
    return text;
  }
  template <typename F>
  bool wait(F done) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), done);
  }
};

// The view and its app: its picture window lives in a plain window on the viewer's own screen.
struct Side : Heard {
  std::string dir = make_dir();
  ViewerEngine* v = nullptr;
  Endpoint* ep = nullptr;
  std::vector<std::pair<std::string, std::string>> events;  // the view's events, under m

  Side(const char* name, uint16_t rv_port) : Heard(name) {
    ViewerConfig cfg{};
    cfg.rv_host = "127.0.0.1";
    cfg.rv_port = rv_port;
    cfg.data_dir = dir.c_str();
    cfg.own_name = name;
    cfg.user = static_cast<Heard*>(this);
    cfg.on_status = [](void* u, int32_t kind, const char* text) { Heard::on_status(u, uint32_t(kind), text); };
    cfg.on_session = [](void* u, int32_t up) { Heard::on_session(u, up); };
    cfg.on_event = [](void* u, const char* kind, const char* payload) {
      auto* s = static_cast<Side*>(static_cast<Heard*>(u));
      std::lock_guard<std::mutex> l(s->m);
      s->events.emplace_back(kind, payload ? payload : "");
      s->cv.notify_all();
    };
    v = view_start(&cfg);
    ep = v ? view_endpoint(v) : nullptr;
  }
  ~Side() {
    if (v)
      while (view_stop(v) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::filesystem::remove_all(dir);
  }

  std::string wait_event(const std::string& kind, const std::string& prefix, int ms) {
    std::unique_lock<std::mutex> l(m);
    std::string found;
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto& [k, p] : events)
        if (k == kind && !p.empty() && p.rfind(prefix, 0) == 0) return found = p, true;
      return false;
    });
    return found;
  }

  // The confirmation code this side derived from the handshake.
  std::string code() {
    std::lock_guard<std::recursive_mutex> l(ep->lock);
    char out[8];
    kvx::hs_confirm_code(ep->conn.hs, out);
    return out;
  }
};

std::string sha256_of(const std::string& path) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
  }
  uint8_t out[32];
  crypto_hash_sha256_final(&st, out);
  return quil::hex_encode(out, sizeof out);
}

// The host offers a file of 8 MiB; the viewer saves it into its own folder. True when the sums match.
bool transfer_part(Endpoint* host_ep, const std::string& host_dir, Side& viewer) {
  const std::string offered = host_dir + "/demo-file.bin";
  {
    std::mt19937_64 g(20261214);
    std::vector<uint64_t> words((8u << 20) / 8);
    for (uint64_t& w : words) w = g();
    std::ofstream(offered, std::ios::binary).write(reinterpret_cast<const char*>(words.data()),
                                                   static_cast<std::streamsize>(words.size() * 8));
  }
  TransferItemSpec spec{};
  spec.kind = 0;
  spec.path = offered.c_str();
  spec.size = std::filesystem::file_size(offered);
  for (int i = 0; i < 400 && ep_fx_ready(host_ep) != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // until the viewer says it takes files
  const uint32_t offer = ep_fx_set_items(host_ep, &spec, 1);
  if (offer == 0 || ep_fx_announce(host_ep, offer, 1, "", 0, 0) != 0) {
    say("the host could not offer the file");
    return false;
  }
  const std::string folder = viewer.dir + "/saved";
  std::filesystem::create_directories(folder);
  // The announcement may still be on its way: saving an offer the view has not heard of is refused.
  int job = 0;
  for (int i = 0; i < 400 && (job = ep_fx_start_save(viewer.ep, offer, folder.c_str(), Heard::on_save,
                                                     static_cast<Heard*>(&viewer))) <= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (job <= 0 ||
      !viewer.wait([&] { return viewer.saved != 0; }) || viewer.saved != 1) {
    say("the viewer could not save the offer (" + std::to_string(viewer.saved) + ")");
    return false;
  }
  const std::string sent = sha256_of(offered), got = sha256_of(viewer.saved_path);
  say("the host offered " + offered + ", SHA-256 " + sent);
  say("the viewer saved " + viewer.saved_path + ", SHA-256 " + got);
  say(sent == got ? "the sums match: the file arrived whole" : "the sums DIFFER");
  return sent == got;
}

// The window on the host's screen: a program of its own whose standard output says what it got.
struct TypingWindow {
  pid_t pid = 0;
  int in = -1, out = -1;
  std::string pending;

  bool start(const std::string& display) {
    auto self = quil::proc::self_exe();
    if (!self) return false;
    std::string program = (self->parent_path() / "quil-demo-window").string();
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
    std::string env_display = "DISPLAY=" + display;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");  // the accessibility bus's, when there is one
    std::string env_bus = std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "");
    char* argv[] = {program.data(), nullptr};
    char* envp[] = {env_display.data(), bus ? env_bus.data() : nullptr, nullptr};
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(to[0]);
    ::close(from[1]);
    in = to[1];
    out = from[0];
    if (rc != 0) {
      pid = 0;
      return false;
    }
    return next_line(15000) == "ready";
  }
  // The next line it writes, or "" when none comes within `ms`.
  std::string next_line(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return "";
      pending.append(buf, static_cast<size_t>(n));
    }
  }
  ~TypingWindow() {
    if (in >= 0) ::close(in);  // the window ends when its input closes
    if (out >= 0) ::close(out);
    if (pid > 0) {
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
};

// A window's picture as packed BGR.
std::vector<uint8_t> grab_bgr(Display* d, Window w, int width, int height) {
  std::vector<uint8_t> out;
  XImage* img = XGetImage(d, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!img) return out;
  out.resize(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &out[(size_t(y) * width + x) * 3];
      o[0] = uint8_t(p);
      o[1] = uint8_t(p >> 8);
      o[2] = uint8_t(p >> 16);
    }
  XDestroyImage(img);
  return out;
}

bool write_png(const std::string& path, const std::vector<uint8_t>& bgr, int w, int h) {
  if (bgr.empty()) return false;
  const std::vector<uint8_t> png = quil::hostvideo::crisp_png_encode(bgr.data(), w, h);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return !png.empty() && static_cast<bool>(out);
}

// How close the view's picture is to the host's screen scaled to the same size, in dB.
double likeness(const std::vector<uint8_t>& shown, const std::vector<uint8_t>& screen, int sw, int sh, int w, int h) {
  std::vector<uint8_t> full(size_t(sw) * sh * 4), half(size_t(w) * h * 4), tmp(size_t(w) * sh * 4);
  for (size_t i = 0; i < size_t(sw) * sh; ++i) std::memcpy(&full[i * 4], &screen[i * 3], 3);
  std::vector<quil::media::ResampleTap> ht(static_cast<size_t>(w)), vt(static_cast<size_t>(h));
  quil::media::cap_resample_weights(sw, w, ht.data());
  quil::media::cap_resample_weights(sh, h, vt.data());
  quil::media::cap_resample_bgra(full.data(), sw, sh, sw * 4, half.data(), w, h, tmp.data(), ht.data(), vt.data());
  double se = 0;
  for (size_t i = 0; i < size_t(w) * h; ++i)
    for (int c = 0; c < 3; ++c) {
      const double d = double(shown[i * 3 + c]) - double(half[i * 4 + c]);
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(w) * h / se);
}

bool identity_part(const std::string& dir) {
  const std::string message = "hello from the quilmar demo";
  uint8_t sig[64], pk[32];
  if (identity_sign(dir.c_str(), reinterpret_cast<const uint8_t*>(message.data()), message.size(), sig) != 0 ||
      identity_peek_public_key(dir.c_str(), pk) != 0) {
    say("signing failed");
    return false;
  }
  const bool ok = crypto_sign_verify_detached(sig, reinterpret_cast<const uint8_t*>(message.data()), message.size(),
                                              pk) == 0;
  say("identity " + quil::hex_encode(pk, sizeof pk) + " signed \"" + message + "\": the signature " +
      (ok ? "verifies" : "does NOT verify"));
  return ok;
}

}  // namespace

// Copied text crosses both ways: copied on the viewer's screen it is pasted on the host's, and back.
bool clipboard_part(const std::string& host_display, const std::string& view_display) {
  auto arrives = [](const std::string& display, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
      if (quil::testing::xclip_read(display) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const std::string to_host = "copied on the viewer", to_viewer = "copied on the host";
  quil::testing::xclip_copy(view_display, to_host);
  const bool there = arrives(host_display, to_host);
  say(there ? "text copied on the viewer is on the host's clipboard: \"" + to_host + "\""
            : "text copied on the viewer did not reach the host's clipboard");
  quil::testing::xclip_copy(host_display, to_viewer);
  const bool back = arrives(view_display, to_viewer);
  say(back ? "text copied on the host is on the viewer's clipboard: \"" + to_viewer + "\""
           : "text copied on the host did not reach the viewer's clipboard");
  return there && back;
}

// Whether `display`'s clipboard offers `target` (asked for its TARGETS, which pulls nothing).
bool offers_target(const std::string& display, const std::string& target) {
  for (int i = 0; i < 300; ++i) {
    const std::string list = quil::testing::xclip_read_target(display, "TARGETS");
    if (("\n" + list + "\n").find("\n" + target + "\n") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Files and pictures through the clipboards: a picture copied on the host is pasted on the viewer, a
// file copied on the viewer is pasted on the host. Nothing crosses until the paste.
bool clipboard_files_part(const std::string& host_display, const std::string& view_display, const std::string& dir) {
  const uint32_t w = 160, h = 90;
  std::vector<uint8_t> bgra(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* px = &bgra[(size_t(y) * w + x) * 4];
      px[0] = uint8_t(255 * x / w), px[1] = uint8_t(255 * y / h), px[2] = 160, px[3] = 255;
    }
  std::vector<uint8_t> png_bytes;
  if (kvx::clip::clip_png_encode(bgra.data(), w, h, png_bytes) != 0) return false;
  const std::string png(png_bytes.begin(), png_bytes.end());
  quil::testing::xclip_copy_as(host_display, "image/png", png);
  if (!offers_target(view_display, "image/png")) {
    say("a picture copied on the host did not reach the viewer's clipboard");
    return false;
  }
  say("a " + std::to_string(w) + "x" + std::to_string(h) + " picture copied on the host (" + std::to_string(png.size()) +
      " bytes of PNG) is on the viewer's clipboard as a promise: nothing has crossed yet");
  const std::string pasted = quil::testing::xclip_read_target(view_display, "image/png");
  std::ofstream("demo-out/pasted-picture.png", std::ios::binary) << pasted;
  const bool picture_ok = pasted == png;
  say(picture_ok ? "pasted on the viewer: the same " + std::to_string(pasted.size()) +
                       " bytes, pulled from the host at the paste (demo-out/pasted-picture.png)"
                 : "the picture pasted on the viewer differs from the one copied");

  const std::string file = dir + "/note for the host.txt";
  const std::string text = "a file copied on the viewer, pasted on the host\n";
  std::ofstream(file, std::ios::binary) << text;
  quil::testing::xclip_copy_as(view_display, "text/uri-list", kvx::clip::clip_uri_of_path(file) + "\r\n");
  if (!offers_target(host_display, "x-special/gnome-copied-files")) {
    say("a file copied on the viewer did not reach the host's clipboard");
    return false;
  }
  say("the file \"note for the host.txt\" copied on the viewer is on the host's clipboard as a promise");
  const auto paths = kvx::clip::clip_paths_of_uri_list(quil::testing::xclip_read_target(host_display, "text/uri-list"));
  std::string saved;
  if (paths.size() == 1) {
    std::ifstream in(paths[0], std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  const bool file_ok = saved == text;
  say(file_ok ? "pasted on the host: saved at the paste as " + paths[0] + ", the same bytes"
              : "the file pasted on the host differs from the one copied");
  return picture_ok && file_ok;
}

// A tone played on the host is heard at the viewer: 440 Hz into the host's sink, its level and pitch
// read from the viewer's sink. A short tone opens the view's output first (the viewer's sink is a null
// sink, which takes its first stream's sound two seconds ahead: the playout's catch-up would play the
// tone some 10 % high); the last second of two is measured, once the playout's rate correction of its
// start (at most 2 %) has brought the delay on target. The pitch must be within 1 % of 440 Hz.
bool sound_part() {
  quil::soundtest::Recorder opening("view_sink.monitor");
  if (!opening.ok() || !quil::soundtest::open_view_output(opening, "host_sink")) {
    say("the viewer's sound output cannot be listened to, or a first short tone did not reach it");
    return false;
  }
  opening.stop();
  quil::soundtest::Recorder heard("view_sink.monitor");
  if (!heard.ok()) {
    say("the viewer's sound output cannot be listened to");
    return false;
  }
  say("the host plays a 440 Hz tone for two seconds");
  quil::soundtest::play_tone("host_sink", 440, 0.5, 2000, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto level = quil::soundtest::measure(heard.stop(), 48000, true);
  const bool loud = level.peak > 0.1, in_tune = std::fabs(level.pitch - 440) <= 4.4;
  char line[160];
  std::snprintf(line, sizeof line, "the viewer heard it: peak %.2f, pitch %.1f Hz over its last second%s", level.peak,
                level.pitch,
                !loud ? ": too faint, the tone did not arrive" : in_tune ? "" : ": more than 1 % off 440 Hz");
  say(line);
  return loud && in_tune;
}

// How many colours a BGR picture shows, counted up to `enough`: a window's bare background is one or
// two, a page with text drawn on it (smoothed edges) shows dozens.
size_t colours(const std::vector<uint8_t>& bgr, size_t enough) {
  std::vector<uint32_t> seen;
  for (size_t i = 0; i + 2 < bgr.size() && seen.size() < enough; i += 3) {
    const uint32_t c = uint32_t(bgr[i]) | uint32_t(bgr[i + 1]) << 8 | uint32_t(bgr[i + 2]) << 16;
    if (std::find(seen.begin(), seen.end(), c) == seen.end()) seen.push_back(c);
  }
  return seen.size();
}

// `quil-demo --shot FILE [SECONDS]`: waits until the screen of $DISPLAY is painted (text on it, and
// unchanged for five grabs 250 ms apart, so a page still laying itself out is not caught half drawn),
// saves it to FILE as PNG and prints its size; fails with the reason after SECONDS (30 unless given).
int shot(const std::string& file, int seconds) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display to take the screenshot from\n");
    return 1;
  }
  constexpr size_t kDrawn = 32;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<uint8_t> last, now;
  int w = 0, h = 0, same = 0;
  while (same < 5) {
    if (std::chrono::steady_clock::now() > give_up) {
      XCloseDisplay(d);
      std::fprintf(stderr, "the screen was not painted within %d s (%s)\n", seconds,
                   now.empty()                      ? "it could not be read"
                   : colours(now, kDrawn) < kDrawn ? "nothing is drawn on it"
                                                    : "it kept changing");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, DefaultRootWindow(d), &a)) continue;
    w = a.width;
    h = a.height;
    now = grab_bgr(d, DefaultRootWindow(d), w, h);
    same = !now.empty() && now == last && colours(now, kDrawn) >= kDrawn ? same + 1 : 0;
    last = now;
  }
  XCloseDisplay(d);
  if (!write_png(file, now, w, h)) {
    std::fprintf(stderr, "%s could not be written\n", file.c_str());
    return 1;
  }
  std::printf("%dx%d\n", w, h);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--shot") return shot(argv[2], argc >= 4 ? std::atoi(argv[3]) : 30);
  const std::string scratch = make_dir();
  if (scratch.empty() || !identity_part(scratch)) return 1;
  std::filesystem::remove_all(scratch);

  // Idle endpoints look at their timers every 101 ms instead of every second, so the host registers
  // at once.
  setenv("KORVEX_RV_KA_MS", "100", 0);
  // Files pasted from the other side are saved into the person's temporary folder: the demo's own.
  const std::string person_temp = make_dir();
  setenv("QUIL_USER_TEMP_DIR", person_temp.c_str(), 1);
  // A host running as root saves pastes for the person at the console; the demo's screens are its own,
  // so whoever runs the demo is that person.
  if (::geteuid() == 0 && !std::getenv("QUIL_CONSOLE_USER_FILE")) {
    const std::string console = person_temp + "/console-user";
    std::ofstream(console) << ::getuid();
    setenv("QUIL_CONSOLE_USER_FILE", console.c_str(), 1);
  }
  // The sound server: a daemon of the demo's own with the host's sink (the default) and the viewer's.
  quil::testing::PulseDaemon pulse({"sink_name=host_sink", "sink_name=view_sink"});
  if (pulse.ok()) setenv("PULSE_SINK", "view_sink", 1);
  else say("no PulseAudio here: the sound step is left out");
  auto server = quil::rendezvous::UdpServer::start(quil::net::Addr::v4(127, 0, 0, 1, 0), {});
  if (!server) {
    say("the rendezvous server did not start: " + server.error());
    return 1;
  }
  const uint16_t port = (*server)->address().port;
  say("rendezvous server and relay on 127.0.0.1:" + std::to_string(port));
  say("the \"status\" lines below quote the engine's own texts, which are Russian; docs/architecture.md translates them");

  // The host's screen: an Xvfb of the demo's own with a small window that has the keyboard focus.
  quil::testing::Xvfb screen;
  if (std::string why = screen.start(); !why.empty()) {
    say("the host's screen did not start: " + why);
    return 1;
  }
  setenv("DISPLAY", screen.display().c_str(), 1);
  // A private session bus with the accessibility bus on it, so that the host can read the window's
  // tree for an AI agent (the window joins it when it starts).
  quil::testing::A11yBus a11y;
  if (std::string why = a11y.start(screen.display()); !why.empty()) say("no accessibility bus: " + why);
  TypingWindow window;
  if (!window.start(screen.display())) {
    say("the window on the host's screen did not come");
    return 1;
  }
  say("the host's screen is Xvfb " + screen.display() + ": a desktop of a few windows (text of several sizes, a "
      "picture, a moving ball) and a window to type into");

  // The viewer's screen: a second Xvfb with a plain window that holds the view's picture window.
  quil::testing::Xvfb view_screen;
  if (std::string why = view_screen.start(); !why.empty()) {
    say("the viewer's screen did not start: " + why);
    return 1;
  }
  Display* host_display = XOpenDisplay(screen.display().c_str());
  Display* view_display = XOpenDisplay(view_screen.display().c_str());
  if (!host_display || !view_display) {
    say("the demo cannot open its displays");
    return 1;
  }
  const int screen_w = DisplayWidth(host_display, DefaultScreen(host_display));
  const int screen_h = DisplayHeight(host_display, DefaultScreen(host_display));
  const int view_w = DisplayWidth(view_display, DefaultScreen(view_display));
  const int view_h = DisplayHeight(view_display, DefaultScreen(view_display));
  const Window holder =
      XCreateSimpleWindow(view_display, DefaultRootWindow(view_display), 0, 0, unsigned(view_w), unsigned(view_h), 0, 0,
                          0x404040);
  XMapWindow(view_display, holder);
  XSync(view_display, False);
  say("the viewer's screen is Xvfb " + view_screen.display() + ", its window holds the view");

  const char* password = "correct horse battery staple";
  const std::string host_dir = make_dir();
  Heard app("host");
  HostConfig hc{};
  hc.rv_host = "127.0.0.1";
  hc.rv_port = port;
  hc.data_dir = host_dir.c_str();
  hc.computer_name = "demo-host";
  hc.password = password;
  hc.app_version = "demo";
  hc.user = &app;
  hc.on_event = Heard::on_status;
  hc.on_session = Heard::on_session;
  HostEngine* host = host_start_default(&hc, nullptr, nullptr, nullptr, nullptr);
  // The view draws half the host's size, so its picture is scaled as a person's window would be.
  const int pic_w = screen_w / 2, pic_h = screen_h / 2;
  setenv("DISPLAY", view_screen.display().c_str(), 1);  // the view's window opens on the viewer's screen
  Side viewer("demo-viewer", port);
  if (!host || !viewer.ep) return 1;
  view_create_window(viewer.v, holder, 40, 40, pic_w, pic_h);
  const std::string id_text = app.wait_status(KVX_STATUS_REGISTERED);
  unsigned a = 0, b = 0, c = 0;
  if (std::sscanf(id_text.c_str(), "%u %u %u", &a, &b, &c) != 3) {
    say("the host did not register");
    return 1;
  }
  say("the host registered as " + id_text + "; the viewer dials it with the password \"" + password + "\"");

  ConnectRequest request{};
  request.address = uint64_t{a} * 1'000'000 + b * 1000 + c;
  request.password = password;
  int connected = -2;
  for (int i = 0; i < 400 && (connected = view_connect(viewer.v, &request)) == -2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // until the first drawing pass is done
  if (connected != 0 || !viewer.wait([&] { return viewer.up; }) ||
      !app.wait([&] { return app.up; })) {
    say("no session came up");
    return 1;
  }

  RequestInfo info;
  const std::string host_code = ep_request_info(host_endpoint(host), &info) == 0 ? info.code : "?";
  const std::string viewer_code = viewer.code();
  say("confirmation code on the host:   " + host_code + " (viewer \"" + info.viewer_name + "\", key " +
      info.fingerprint + ", from " + info.address + ")");
  say("confirmation code on the viewer: " + viewer_code);
  say(host_code == viewer_code ? "the codes match: both sides hold the same session keys" : "the codes DIFFER");
  // The documentation stresses the relay, so say why this session does without it.
  say("the session runs direct (\"via direct\", status 6): both sides are on this computer and each one's "
      "address answers the other; the rendezvous server's relay carries a session only when no direct path "
      "answers, as between two networks that block each other");

  // The viewer types, one character event each; the host puts them into its screen.
  const std::string typed = "hello from the viewer 123";
  say("the viewer types \"" + typed + "\"");
  for (unsigned char ch : typed) {
    InputEvent e{};
    e.kind = 4;
    e.x = e.y = 0xFFFF;
    e.character = ch;
    sess_queue_input(viewer.ep, &e);
  }
  std::string got;
  for (std::string line; (line = window.next_line(10000)).rfind("typed: ", 0) == 0;) {
    got = line.substr(7);
    if (got == typed) break;
  }
  say("the window on the host got: \"" + got + "\"");
  // What the view's window shows, once pictures have been drawn in it, against the host's screen.
  for (int i = 0; i < 800 && view_frame_counters(viewer.v, nullptr) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the typed text's pictures settle
  Window picture_window = 0;
  {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    XQueryTree(view_display, holder, &root_ret, &parent_ret, &children, &n);
    if (n > 0) picture_window = children[0];
    if (children) XFree(children);
  }
  const std::string picture = "demo-out/host-screen.png";
  const std::vector<uint8_t> host_screen = grab_bgr(host_display, DefaultRootWindow(host_display), screen_w, screen_h);
  const std::vector<uint8_t> shown =
      picture_window && view_frame_counters(viewer.v, nullptr) > 0 ? grab_bgr(view_display, picture_window, pic_w, pic_h)
                                                                   : std::vector<uint8_t>{};
  const double db = shown.empty() || host_screen.empty() ? 0 : likeness(shown, host_screen, screen_w, screen_h, pic_w, pic_h);
  const bool shown_ok = write_png(picture, shown, pic_w, pic_h) && db > 25;
  write_png("demo-out/host-display.png", host_screen, screen_w, screen_h);
  write_png("demo-out/viewer-display.png",
            grab_bgr(view_display, DefaultRootWindow(view_display), view_w, view_h), view_w, view_h);
  const std::string size = std::to_string(pic_w) + "x" + std::to_string(pic_h);
  say(shown.empty() ? "the view's window showed no picture of the host's screen"
                    : "the view's window shows the host's screen (" + size + ", " + std::to_string(int(db)) +
                          " dB PSNR against the host's own screen scaled to that size; 30 dB and up looks the same "
                          "to the eye, and the moving ball differs between the two grabs): it is in " + picture);
  say("both screens are in demo-out/host-display.png and demo-out/viewer-display.png");
  const bool file_ok = transfer_part(host_endpoint(host), host_dir, viewer);
  const bool agent_ok = quil::demo::agent_view_part(
      viewer.v, [&](const std::string& k, const std::string& p, int ms) { return viewer.wait_event(k, p, ms); }, say,
      "demo-out");
  const bool clip_ok = clipboard_part(screen.display(), view_screen.display()) &&
                       clipboard_files_part(screen.display(), view_screen.display(), host_dir);
  const bool sound_ok = !pulse.ok() || sound_part();

  view_end_session(viewer.v);  // the viewer ends the session; the host hears of it
  app.wait_status(KVX_STATUS_ENDED);
  XCloseDisplay(host_display);
  XCloseDisplay(view_display);
  host_stop(host);
  std::filesystem::remove_all(host_dir);
  std::filesystem::remove_all(person_temp);
  say("done");
  return host_code == viewer_code && got == typed && shown_ok && file_ok && agent_ok && clip_ok && sound_ok ? 0 : 1;
}
