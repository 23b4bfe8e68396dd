// The app's process through a pidfd and its indicator window on an Xvfb of the test's own.
#include "quil/platform/app_presence.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "xvfb.h"
// After gtest: Xlib's macros (None, Bool, Status) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quil::presence {
namespace {

TEST(ProcessWatch, RunningUntilTheProcessEnds) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto p = ProcessWatch::open(child);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(process_session(child), static_cast<uint32_t>(::getuid()));
  ::kill(child, SIGKILL);
  int st;
  ::waitpid(child, &st, 0);
  // Reaped: the pid may be reused, the pidfd still names the one that ended.
  EXPECT_FALSE(p->running());
  EXPECT_FALSE(ProcessWatch::open(child));
  EXPECT_FALSE(ProcessWatch::open(0));
}

class IndicatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string why = x_.start("320x240x24");
    if (!why.empty()) {
      QUIL_COMPONENT_MISSING(why);
    }
    d_ = XOpenDisplay(x_.display().c_str());
    ASSERT_NE(d_, nullptr);
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 50, 50, 0, 0, 0);
    set_pid(static_cast<long>(::getpid()));
    XMapWindow(d_, w_);
    XSync(d_, False);
    check_ = open_x11_indicator_windows(x_.display().c_str());
    ASSERT_TRUE(check_);
  }
  void TearDown() override {
    check_.reset();
    if (d_) XCloseDisplay(d_);
  }
  void set_pid(long pid) {
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XSync(d_, False);
  }
  bool shown() { return check_->shown(w_, static_cast<uint32_t>(::getpid())); }

  testing::Xvfb x_;
  Display* d_ = nullptr;
  Window w_ = 0;
  std::unique_ptr<IndicatorWindows> check_;
};

TEST_F(IndicatorTest, EachConditionCounts) {
  EXPECT_TRUE(shown());
  EXPECT_FALSE(check_->shown(0, static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(check_->shown(w_, 0));

  set_pid(::getpid() + 1);  // another process's window
  EXPECT_FALSE(shown());
  set_pid(::getpid());
  EXPECT_TRUE(shown());

  long iconic[2] = {3, 0};
  const Atom wm_state = XInternAtom(d_, "WM_STATE", False);
  XChangeProperty(d_, w_, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
  XSync(d_, False);
  EXPECT_FALSE(shown());
  XDeleteProperty(d_, w_, wm_state);
  Atom hidden = XInternAtom(d_, "_NET_WM_STATE_HIDDEN", False);
  XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&hidden), 1);
  XSync(d_, False);
  EXPECT_FALSE(shown());
  XDeleteProperty(d_, w_, XInternAtom(d_, "_NET_WM_STATE", False));
  XSync(d_, False);
  EXPECT_TRUE(shown());

  XUnmapWindow(d_, w_);
  XSync(d_, False);
  EXPECT_FALSE(shown());
  XMapWindow(d_, w_);
  XDestroyWindow(d_, w_);
  XSync(d_, False);
  EXPECT_FALSE(shown());
  check_->round_trip();
}

}  // namespace
}  // namespace quil::presence
