// A host object hosting its Xvfb and a view on a second Xvfb, joined through the rendezvous program on
// loopback with a password. The view's window (a child of a plain window on its screen) must show the
// host's screen, a click and keys pressed in it must reach a window on the host's screen, and the
// picture's size must be told once per session.
#include <gtest/gtest.h>
// X after gtest: its macros (None, Bool) clash with gtest's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clip_announce.h"
#include "eventually.h"
#include "host_drag.h"
#include "host_object.h"
#include "korvex/host.h"
#include "korvex/viewer.h"
#include "quil/engine/catcher.h"
#include "quil/media/resample.h"
#include "quil/platform/ole.h"
#include "x_window.h"
#include "viewer_internal.h"
#include "console_user.h"
#include "dnd_window.h"
#include "engine_viewer.h"
#include "in_ci.h"
#include "random_file.h"
#include "rendezvous_program.h"
#include "log_lines.h"
#include "staged_program.h"
#include "view_events.h"
#include "x11_grab.h"
#include "x11_recorder.h"
#include "xvfb.h"

namespace {

// This program hosts, so it is also the drag helper its host starts with --catcher when it runs as
// root: started so, it is the catcher and nothing else.
[[maybe_unused]] const bool g_is_catcher = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (args.find(std::string("--catcher\0", 10)) != std::string::npos) std::_Exit(quil::host::clip_catcher_main());
  return false;
}();

using quil::testing::grab_bgra;
using quil::testing::wait_for;

// The view's events (in `list`), its statuses and whether its session is up.
struct Heard : quil::testing::ViewEvents {
  std::vector<std::pair<int32_t, std::string>> status;
  int up = -1;
  std::string status_text(int32_t kind) {
    std::lock_guard<std::mutex> l(m);
    for (auto& [k, t] : status)
      if (k == kind) return t;
    return "";
  }
  int session() {
    std::lock_guard<std::mutex> l(m);
    return up;
  }
  static void on_status(void* u, int32_t kind, const char* text) {
    auto* h = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(h->m);
    h->status.emplace_back(kind, text ? text : "");
  }
  static void on_session(void* u, int32_t on) {
    auto* h = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(h->m);
    h->up = on;
  }
  static void on_event(void* u, const char* kind, const char* payload) {
    auto* h = static_cast<Heard*>(u);
    std::lock_guard<std::mutex> l(h->m);
    h->list.emplace_back(kind, payload ? payload : "");
  }
};

std::string temp_dir() {
  char tmpl[] = "/tmp/quil-view-e2e-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// Coloured blocks on the host's screen, so a wrong or missing picture cannot pass for it.
void paint(Display* d, int w, int h) {
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const unsigned long colours[] = {0xff2020, 0x20c040, 0x2040ff, 0xf0f0f0, 0x202020, 0xffc000};
  for (int y = 0; y < h; y += 100)
    for (int x = 0; x < w; x += 160) {
      XSetForeground(d, gc, colours[(x / 160 + y / 100) % 6]);
      XFillRectangle(d, root, gc, x, y, 160, 100);
    }
  XFreeGC(d, gc);
  XSync(d, False);
}

// PSNR of the shown picture against the host's screen scaled to its size.
double psnr_to_screen(const std::vector<uint8_t>& shown, int w, int h, const std::vector<uint8_t>& screen, int sw,
                      int sh) {
  if (shown.empty() || screen.empty()) return 0;
  std::vector<uint8_t> scaled(size_t(w) * h * 4), tmp(size_t(w) * sh * 4);
  std::vector<quil::media::ResampleTap> ht(static_cast<size_t>(w)), vt(static_cast<size_t>(h));
  quil::media::cap_resample_weights(sw, w, ht.data());
  quil::media::cap_resample_weights(sh, h, vt.data());
  quil::media::cap_resample_bgra(screen.data(), sw, sh, sw * 4, scaled.data(), w, h, tmp.data(), ht.data(), vt.data());
  double se = 0;
  for (size_t i = 0; i < scaled.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      const double d = double(shown[i + c]) - double(scaled[i + c]);
      se += d * d;
    }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3 * double(w) * h / se);
}

}  // namespace

// A rendezvous program, a host object on one Xvfb with a password, and a view on another Xvfb whose
// picture window sits in a plain window there; `connect` brings their session up.
class ViewHost : public ::testing::Test {
 protected:
  static constexpr int sw = 1280, sh = 800, pw = 640, ph = 400;  // the screens; the view shows half

  void connect(const char* password, bool with_target) {
    setenv("KORVEX_RV_KA_MS", "100", 0);  // idle endpoints register at once
    ASSERT_NE(rv.port(), 0) << "the rendezvous program did not start";
    QUIL_START_XVFB(host_x, "1280x800x24", host_x_args);
    QUIL_START_XVFB(view_x);
    hd = XOpenDisplay(host_x.display().c_str());
    ASSERT_NE(hd, nullptr);
    if (with_target) {
      // Coloured blocks and a window that records what it receives.
      paint(hd, sw, sh);
      ASSERT_TRUE(target.open(host_x.display(), 100, 100, 400, 300));
    }

    setenv("DISPLAY", host_x.display().c_str(), 1);
    HostConfig hc{};
    hc.rv_host = "127.0.0.1";
    hc.rv_port = rv.port();
    hc.data_dir = host_dir.c_str();
    hc.computer_name = "e2e-host";
    hc.password = password;
    hc.app_version = "e2e";
    hc.user = &host_heard;
    hc.on_event = [](void* u, uint32_t kind, const char* text) { Heard::on_status(u, int32_t(kind), text); };
    hc.on_session = [](void* u, int on) { Heard::on_session(u, on); };
    kvx::host::HostOptions options = kvx::host::host_options_from_env();
    options.catcher_program = catcher_program;
    host = kvx::host::host_start_with(&hc, nullptr, nullptr, nullptr, nullptr, options);
    ASSERT_NE(host, nullptr);
    ASSERT_TRUE(wait_for(20000, [&] { return !host_heard.status_text(KVX_STATUS_REGISTERED).empty(); }));
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(host_heard.status_text(KVX_STATUS_REGISTERED).c_str(), "%u %u %u", &a, &b, &c), 3);

    // The viewer's screen: a plain window that holds the view's picture window.
    setenv("DISPLAY", view_x.display().c_str(), 1);
    vd = XOpenDisplay(view_x.display().c_str());
    ASSERT_NE(vd, nullptr);
    holder = XCreateSimpleWindow(vd, DefaultRootWindow(vd), 0, 0, sw, sh, 0, 0, 0x808080);
    XMapWindow(vd, holder);
    XSync(vd, False);
    v = quil_e2e::start_engine_viewer(
        rv.port(), view_dir, "e2e-viewer", &view_heard,
        {.on_status = Heard::on_status, .on_session = Heard::on_session, .on_event = Heard::on_event});
    ASSERT_NE(v, nullptr);
    view_create_window(v, holder, 0, 0, pw, ph);

    ConnectRequest request{};
    request.address = uint64_t{a} * 1'000'000 + b * 1000 + c;
    request.password = password;
    int rc = -2;
    ASSERT_TRUE(wait_for(10000, [&] { return (rc = view_connect(v, &request)) != -2; }));
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(wait_for(20000, [&] { return view_heard.session() == 1 && host_heard.session() == 1; }));
  }

  // A drag over the picture that the host cannot carry ("display": its helper has none; "folder": the
  // person's temporary folder cannot be written).
  void drag_not_carried(const std::string& why_not);

  void TearDown() override {
    if (v) {
      view_end_session(v);
      EXPECT_TRUE(wait_for(10000, [&] { return view_stop(v) == 0; }));
    }
    if (host) host_stop(host);
    if (vd) XCloseDisplay(vd);
    if (hd) XCloseDisplay(hd);
    std::filesystem::remove_all(host_dir);
    std::filesystem::remove_all(view_dir);
  }

  quil_e2e::RendezvousProgram rv;
  quil::testing::Xvfb host_x, view_x;
  std::vector<std::string> host_x_args;  // further arguments of the host's X server
  quil::testing::XRecorder target;
  std::string host_dir = temp_dir(), view_dir = temp_dir();
  Heard host_heard, view_heard;
  HostEngine* host = nullptr;
  std::string catcher_program;  // the drag helper a host running as root starts; empty: its own program
  ViewerEngine* v = nullptr;
  Display* hd = nullptr;
  Display* vd = nullptr;
  Window holder = 0;
};

TEST_F(ViewHost, ViewOnOneScreenShowsAndDrivesAHostOnAnother) {
  ASSERT_NO_FATAL_FAILURE(connect("a long enough session password", true));
  if (IsSkipped()) return;

  // The picture window shows the host's screen, at half its size.
  Window child = 0;
  {
    Window root_ret, parent_ret, *children = nullptr;
    unsigned n = 0;
    XQueryTree(vd, holder, &root_ret, &parent_ret, &children, &n);
    if (n > 0) child = children[0];
    if (children) XFree(children);
  }
  ASSERT_NE(child, 0u);
  const auto screen = grab_bgra(hd, DefaultRootWindow(hd), sw, sh);
  double db = 0;
  EXPECT_TRUE(wait_for(20000, [&] {
    db = psnr_to_screen(grab_bgra(vd, child, pw, ph), pw, ph, screen, sw, sh);
    return db > 28;
  })) << "PSNR " << db;
  // The picture above may still be the host's desktop sent ahead of the video; the size comes with the
  // first video frame.
  EXPECT_TRUE(wait_for(20000, [&] { return view_heard.last("size") == "1280x800"; })) << view_heard.last("size");

  // A click and two keys in the picture window reach the window on the host's screen.
  ASSERT_TRUE(wait_for(10000, [&] { return view_heard.last("input") == "on"; }));
  view_focus(v);
  XTestFakeMotionEvent(vd, 0, 150, 100, CurrentTime);  // the host's (300, 200), inside its window
  XTestFakeButtonEvent(vd, 1, True, CurrentTime);
  XTestFakeButtonEvent(vd, 1, False, CurrentTime);
  for (KeySym s : {XK_h, XK_i}) {
    XTestFakeKeyEvent(vd, XKeysymToKeycode(vd, s), True, CurrentTime);
    XTestFakeKeyEvent(vd, XKeysymToKeycode(vd, s), False, CurrentTime);
  }
  XSync(vd, False);
  bool all = false;
  for (int i = 0; i < 100 && !all; ++i) {
    target.wait_for(SIZE_MAX, 100);
    all = !target.of_type(ButtonPress).empty() && !target.of_type(ButtonRelease).empty() &&
          target.of_type(KeyRelease).size() >= 2;
  }
  ASSERT_TRUE(all);
  const auto press = target.of_type(ButtonPress).front();
  EXPECT_EQ(press.code, 1u);
  EXPECT_NEAR(press.x, 300, 2);  // the recorder gives screen positions
  EXPECT_NEAR(press.y, 200, 2);
  std::string typed;
  for (const auto& k : target.of_type(KeyPress)) typed += char(k.keysym);
  EXPECT_EQ(typed, "hi");

  // One size report in the whole session, however many pictures came. On a quick machine all of the
  // above can happen within the first picture; the next one (the still screen sharpened) follows soon.
  EXPECT_TRUE(wait_for(10000, [&] { return view_frame_counters(v, nullptr) > 1u; }))
      << view_frame_counters(v, nullptr) << " picture(s)";
  EXPECT_EQ(view_heard.count("size"), 1);

  // The view ends the session; the host hears of it.
  view_end_session(v);
  EXPECT_TRUE(wait_for(10000, [&] { return host_heard.session() == 0; }));
}

namespace {

using quil_e2e::read_file;
using quil_e2e::write_file;

struct SaveEnd {
  std::mutex m;
  int32_t state = 0;
  std::string path;
  static void on(void* u, uint32_t, uint64_t, uint64_t, int32_t state, const char* path) {
    if (state == 0) return;
    auto* e = static_cast<SaveEnd*>(u);
    std::lock_guard<std::mutex> l(e->m);
    e->state = state;
    e->path = path ? path : "";
  }
  int32_t get() {
    std::lock_guard<std::mutex> l(m);
    return state;
  }
};

}  // namespace

// Files go both ways in one session: the view offers one and the host's endpoint saves it; the host
// offers one and the view saves it, its end told as a "transfer" event.
TEST_F(ViewHost, FilesGoBothWays) {
  ASSERT_NO_FATAL_FAILURE(connect("another long session password", false));
  if (IsSkipped()) return;
  Endpoint* hep = host_endpoint(host);

  // The view offers a file; the host's endpoint saves it.
  const std::string up_path = view_dir + "/to-host.bin";
  const std::string up = write_file(up_path, 300 * 1024 + 7, 1);
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(view_endpoint(v)) == 1; }));
  const char* paths[] = {up_path.c_str()};
  const uint32_t up_offer = view_offer_files(v, paths, 1, 0, 1, 0, 0);
  ASSERT_NE(up_offer, 0u);
  const std::string host_folder = host_dir + "/in";
  std::filesystem::create_directories(host_folder);
  SaveEnd host_save;
  ASSERT_TRUE(wait_for(10000, [&] {
    return ep_fx_start_save(hep, up_offer, host_folder.c_str(), SaveEnd::on, &host_save) > 0;
  }));
  ASSERT_TRUE(wait_for(30000, [&] { return host_save.get() != 0; }));
  EXPECT_EQ(host_save.get(), 1);
  EXPECT_TRUE(read_file(host_folder + "/to-host.bin") == up);

  // The host offers a file of the person at the console ("nobody" when the test runs as root, as the
  // service runs the host), which it reads as that person; the view saves it.
  const uid_t person = geteuid() == 0 ? quil::testing::kNobody : geteuid();
  quil::testing::ConsoleUser console(person);
  const std::string persons = temp_dir();
  ASSERT_EQ(::chmod(persons.c_str(), 0755), 0);
  const std::string down_path = persons + "/to-view.bin";
  const std::string down = write_file(down_path, 200 * 1024 + 3, 2);
  ASSERT_EQ(::chown(persons.c_str(), person, person), 0);
  ASSERT_EQ(::chown(down_path.c_str(), person, person), 0);
  ASSERT_EQ(::chmod(down_path.c_str(), 0600), 0);
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(hep) == 1; }));
  TransferItemSpec spec{};
  spec.kind = 0;
  spec.path = down_path.c_str();
  spec.size = down.size();
  const uint32_t down_offer = ep_fx_set_items(hep, &spec, 1);
  ASSERT_NE(down_offer, 0u);
  ASSERT_EQ(ep_fx_announce(hep, down_offer, 1, "", 0, 0), 0);
  const std::string view_folder = view_dir + "/in";
  std::filesystem::create_directories(view_folder);
  int job = 0;
  ASSERT_TRUE(wait_for(10000, [&] { return (job = view_save_offer(v, int32_t(down_offer), view_folder.c_str())) > 0; }));
  // The save's own events, not the sending ones the view's upload may still be telling.
  const std::string mine = "{\"save\":" + std::to_string(job) + ",";
  auto save_state = [&] {
    std::lock_guard<std::mutex> l(view_heard.m);
    for (auto& [kind, t] : view_heard.list)
      if (kind == "transfer" && t.rfind(mine, 0) == 0 && t.find("\"run\"") == std::string::npos) return t;
    return std::string();
  };
  ASSERT_TRUE(wait_for(30000, [&] { return !save_state().empty(); })) << view_heard.last("transfer");
  EXPECT_NE(save_state().find("\"done\""), std::string::npos) << save_state();
  EXPECT_TRUE(read_file(view_folder + "/to-view.bin") == down);
  std::filesystem::remove_all(persons);
}

// Files dragged over the picture and dropped on a program of the host's. Run as root, the host is set up
// as the service runs it: its drag helper is a process of the person at the console, which cannot reach
// the host's data objects, and what it drops is saved for that person, as them; otherwise the catcher
// runs on a thread of the host. The host grips the files, presses the button on the grip and follows the
// viewer's pointer; the viewer's drop over the program hands it the file with the viewer's bytes, and
// the viewer hears what was taken.
TEST_F(ViewHost, FilesDraggedOverThePictureAreDroppedOnAProgramOfTheHost) {
  kvx::clip::clip_set_catcher_runner(quil::host::catcher_run_fds);
  // Run as root, the host starts this program as its drag helper, as the person at the console. The
  // person runs a copy staged where they may (the build folder may lie where only root can enter),
  // as an installed program would be.
  quil::testing::ConsoleUser console(quil::testing::kNobody);
  const bool root = ::geteuid() == 0;
  std::optional<quil::testing::StagedProgram> helper;
  if (root) {
    helper.emplace("/proc/self/exe", "view_host_e2e");
    ASSERT_TRUE(helper->ok()) << helper->error;
    catcher_program = helper->path.string();
  }
  // The person's temporary folder, where what they paste or drop from the other computer is saved.
  const std::string person_tmp = temp_dir();
  if (root) {
    ASSERT_EQ(::chown(person_tmp.c_str(), quil::testing::kNobody, quil::testing::kNobody), 0);
  }
  setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);
  const std::string log = host_dir + "/engine.log";
  ASSERT_EQ(log_open(log.c_str()), 0);
  // A helper that did not start fails the test at once, with the engine's reason.
  auto helper_failure = [&] { return quil::testing::drag_helper_failure(read_file(log)); };
  ASSERT_NO_FATAL_FAILURE(connect("a long enough drag password", true));
  if (IsSkipped()) return;
  // The program, at the host's (600, 400), 300 x 300: at (300, 200) to (450, 350) of the picture.
  quil::testing::DndWindow program;
  const std::string why = program.start(QUIL_DND_WINDOW, host_x.display(), {"--target", "600", "400"});
  if (!why.empty()) QUIL_COMPONENT_MISSING(why);
  // A catcher on a thread of the host works on the screen this process names when it starts: the host's.
  setenv("DISPLAY", host_x.display().c_str(), 1);
  ASSERT_TRUE(wait_for(10000, [&] { return view_heard.last("input") == "on" && view_heard.last("fx-live") == "1"; }));
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(view_endpoint(v)) == 1; }));
  ASSERT_TRUE(wait_for(20000, [&] { return view_heard.last("size") == "1280x800"; }));
  const std::string path = view_dir + "/dragged.txt";
  const std::string bytes = write_file(path, 1000, 3);
  namespace ole = quil::ole;
  auto files = ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of({path})}});
  auto target_of_view = ole::drag_layer().target(kvx::viewer::window_id(*v->window));
  ASSERT_NE(target_of_view, nullptr);
  auto host_button_down = [&] { return quil::testing::left_button_down(hd); };

  // Over the picture at the host's (300, 200): gripped, and the host presses the button on the grip.
  uint32_t effect = ole::kDropEffectCopy;
  target_of_view->DragEnter(files, ole::kMkLButton, {150, 100}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  ASSERT_TRUE(wait_for(10000, [&] { return host_button_down() || !helper_failure().empty(); }));
  ASSERT_EQ(helper_failure(), "");
  // The helper's drag takes the pointer, and then the program answers the drag's moves: neither says
  // so where this test could see it (the drop below is what is judged), so each has a pause of its
  // own, stretched by QUIL_TEST_SLOW.
  quil::testing::quiet_for(std::chrono::milliseconds(300));
  // The drag moves over the program at the host's (700, 500) and drops there.
  effect = ole::kDropEffectCopy;
  target_of_view->DragOver(ole::kMkLButton, {350, 250}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  quil::testing::quiet_for(std::chrono::milliseconds(700));  // the program answers the drag's moves
  effect = ole::kDropEffectCopy;
  target_of_view->Drop(files, 0, {350, 250}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  std::vector<std::string> lines;
  EXPECT_EQ(program.line_starting("dropped", lines, 20000), "dropped 1");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].rfind("uri ", 0), 0u) << lines[0];
  const auto saved = kvx::clip::clip_paths_of_uri_list(lines[0].substr(4));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::filesystem::path(saved[0]).filename(), "dragged.txt");
  EXPECT_EQ(std::filesystem::path(saved[0]).parent_path().parent_path(),
            std::filesystem::path(person_tmp) / "quilmar-clipboard");
  EXPECT_TRUE(read_file(saved[0]) == bytes) << "the viewer's bytes";
  struct stat st {};
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, root ? quil::testing::kNobody : ::geteuid()) << "saved as the person";
  EXPECT_TRUE(wait_for(10000, [&] { return view_heard.last("dropped") == R"({"items":1,"size":1000})"; }))
      << view_heard.last("dropped");
  EXPECT_FALSE(host_button_down());
  unsetenv("QUIL_USER_TEMP_DIR");
  std::filesystem::remove_all(person_tmp);
}

// A drag over the picture that the host cannot carry: its drag helper has no display to show its grip
// on, or the person's temporary folder, where a drop's files are saved, cannot be written. Nothing is
// gripped, so the host presses no button: its window under the drag sees no press and no move with the
// button held (a press there would turn the drag into a selection), and the viewer hears at its drop
// that this computer could not take the files ("cannot"), not that the window under it refused them.
// The helper is a process of the host's program (as the service starts it), the form that answers
// without a display.
void ViewHost::drag_not_carried(const std::string& why_not) {
  quil::testing::ConsoleUser console(quil::testing::kNobody);
  const bool root = ::geteuid() == 0;
  std::optional<quil::testing::StagedProgram> helper;
  if (root) {
    helper.emplace("/proc/self/exe", "view_host_e2e");
    ASSERT_TRUE(helper->ok()) << helper->error;
    catcher_program = helper->path.string();
  } else {
    catcher_program = std::filesystem::read_symlink("/proc/self/exe").string();
  }
  // The person's temporary folder: theirs, or one they may not write in.
  const std::string person_tmp = temp_dir();
  if (why_not == std::string("folder")) {
    ASSERT_EQ(::chmod(person_tmp.c_str(), 0555), 0);
  } else if (root) {
    ASSERT_EQ(::chown(person_tmp.c_str(), quil::testing::kNobody, quil::testing::kNobody), 0);
  }
  setenv("QUIL_USER_TEMP_DIR", person_tmp.c_str(), 1);
  // The host's X server takes only clients with its cookie, from a file in a folder of this user's
  // alone.
  const std::string authority = host_dir + "/Xauthority";
  if (why_not == std::string("display")) {
    // One cookie for any display of this machine, as Xlib reads such a file.
    auto field = [](const std::string& f) { return std::string{char(f.size() >> 8), char(f.size() & 0xff)} + f; };
    std::ofstream(authority, std::ios::binary) << std::string("\xff\xff", 2) + field("") + field("") +
                                                      field("MIT-MAGIC-COOKIE-1") + field("0123456789abcdef");
    ASSERT_EQ(::chmod(authority.c_str(), 0600), 0);
    host_x_args = {"-auth", authority};
    setenv("XAUTHORITY", authority.c_str(), 1);
  }
  const std::string log = host_dir + "/engine.log";
  ASSERT_EQ(log_open(log.c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(connect("a long enough drag password", true));
  if (IsSkipped()) return;
  ASSERT_TRUE(wait_for(10000, [&] { return view_heard.last("input") == "on" && view_heard.last("fx-live") == "1"; }));
  ASSERT_TRUE(wait_for(10000, [&] { return ep_fx_ready(view_endpoint(v)) == 1; }));
  ASSERT_TRUE(wait_for(20000, [&] { return view_heard.last("size") == "1280x800"; }));
  // The helper starts at the first grip, with the authority the host names then: a file that is not
  // there (as root, where the helper is the person's, the host's own could not be read by them
  // either), so it cannot open its display.
  if (why_not == std::string("display")) setenv("XAUTHORITY", (host_dir + "/no-authority").c_str(), 1);
  const std::string path = view_dir + "/dragged.txt";
  write_file(path, 1000, 3);
  namespace ole = quil::ole;
  auto files = ole::make_fixed_data_object({{ole::kCfHDrop, ole::hdrop_of({path})}});
  auto target_of_view = ole::drag_layer().target(kvx::viewer::window_id(*v->window));
  ASSERT_NE(target_of_view, nullptr);
  target.settle(100);
  target.clear();

  // Over the picture at the host's (300, 200), over the host's window: the host hears of the files and
  // cannot grip them.
  uint32_t effect = ole::kDropEffectCopy;
  target_of_view->DragEnter(files, ole::kMkLButton, {150, 100}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  const char* failure = why_not == std::string("display") ? "the drag did not start here"
                                                          : "they could not be saved here for a drop";
  EXPECT_TRUE(wait_for(10000, [&] { return read_file(log).find(failure) != std::string::npos; })) << read_file(log);
  if (why_not == std::string("display")) setenv("XAUTHORITY", authority.c_str(), 1);
  EXPECT_EQ(quil::testing::drag_helper_failure(read_file(log)), "");
  // The drag goes on over the window and is let go there.
  effect = ole::kDropEffectCopy;
  target_of_view->DragOver(ole::kMkLButton, {200, 150}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  effect = ole::kDropEffectCopy;
  target_of_view->Drop(files, 0, {200, 150}, &effect);
  EXPECT_EQ(effect, ole::kDropEffectCopy);
  EXPECT_TRUE(wait_for(10000, [&] { return !view_heard.last("dropped").empty(); }));
  EXPECT_EQ(view_heard.last("dropped"), R"({"error":"cannot"})");
  // The host's pointer followed the drag (bare moves), and nothing else reached its window.
  EXPECT_FALSE(quil::testing::left_button_down(hd));
  const auto& seen = target.settle(500);
  EXPECT_TRUE(target.of_type(ButtonPress).empty()) << "the failed drag pressed the button on the host's window";
  EXPECT_TRUE(target.of_type(ButtonRelease).empty());
  for (const auto& m : target.of_type(MotionNotify)) EXPECT_EQ(m.state & Button1Mask, 0u) << m.x << "," << m.y;
  EXPECT_FALSE(seen.empty()) << "the host's pointer did not follow the drag over its window";
  EXPECT_EQ(read_file(log).find("files dragged over the picture: dropped here"), std::string::npos);
  unsetenv("QUIL_USER_TEMP_DIR");
  unsetenv("XAUTHORITY");
  ::chmod(person_tmp.c_str(), 0700);
  std::filesystem::remove_all(person_tmp);
}

TEST_F(ViewHost, ADragOverThePictureWhoseHelperHasNoDisplayPressesNothing) { drag_not_carried("display"); }

TEST_F(ViewHost, ADragOverThePictureWhoseFilesCannotBeSavedPressesNothing) { drag_not_carried("folder"); }
