// The XDND drop target against a source written out message by message on a second connection: the
// branches a GTK source does not take (a type list on the source's window, a source without file lists,
// messages from a window that is not the source).
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quil/platform/xdnd.h"
#include "xvfb.h"

namespace {

using quil::xdnd::TargetHooks;
using quil::xdnd::XdndTarget;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

class XdndTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIL_START_XVFB(x_, "640x480x24");
    td_ = XOpenDisplay(x_.display().c_str());
    sd_ = XOpenDisplay(x_.display().c_str());
    ASSERT_TRUE(td_ && sd_);
    target_win_ = XCreateSimpleWindow(td_, DefaultRootWindow(td_), 0, 0, 100, 100, 0, 0, 0);
    source_win_ = XCreateSimpleWindow(sd_, DefaultRootWindow(sd_), 200, 0, 10, 10, 0, 0, 0);
    XSync(td_, False);
    XSync(sd_, False);
    hooks_.enter = [this](const std::string& uris, int x, int y) {
      seen_.push_back("enter " + uris + " " + std::to_string(x) + "," + std::to_string(y));
      return true;
    };
    hooks_.over = [this](int x, int y) {
      seen_.push_back("over " + std::to_string(x) + "," + std::to_string(y));
      return true;
    };
    hooks_.leave = [this] { seen_.push_back("leave"); };
    hooks_.drop = [this](int, int) {
      seen_.push_back("drop");
      return true;
    };
  }
  void TearDown() override {
    if (sd_) XCloseDisplay(sd_);
    if (td_) XCloseDisplay(td_);
  }

  void send(Window from, const char* type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target_win_;
    ev.xclient.message_type = atom(sd_, type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(from);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(sd_, target_win_, False, NoEventMask, &ev);
    XSync(sd_, False);
  }
  // Both sides' events until nothing moves for a while: the target's to it, the source's answered
  // (selection requests with `uris`) or kept in `replies_`.
  void pump(XdndTarget& t, const std::string& uris) {
    for (int idle = 0; idle < 20;) {
      bool any = false;
      XSync(td_, False);
      while (XPending(td_)) {
        XEvent ev;
        XNextEvent(td_, &ev);
        t.handle(ev);
        any = true;
      }
      XSync(sd_, False);
      while (XPending(sd_)) {
        XEvent ev;
        XNextEvent(sd_, &ev);
        any = true;
        if (ev.type == SelectionRequest) {
          const auto& r = ev.xselectionrequest;
          XChangeProperty(sd_, r.requestor, r.property, r.target, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
          XEvent n{};
          n.xselection.type = SelectionNotify;
          n.xselection.requestor = r.requestor;
          n.xselection.selection = r.selection;
          n.xselection.target = r.target;
          n.xselection.property = r.property;
          n.xselection.time = r.time;
          XSendEvent(sd_, r.requestor, False, NoEventMask, &n);
        } else if (ev.type == ClientMessage) {
          replies_.push_back(ev.xclient);
        }
      }
      idle = any ? 0 : idle + 1;
    }
  }

  quil::testing::Xvfb x_;
  Display *td_ = nullptr, *sd_ = nullptr;
  Window target_win_ = 0, source_win_ = 0;
  TargetHooks hooks_;
  std::vector<std::string> seen_;
  std::vector<XClientMessageEvent> replies_;
};

TEST_F(XdndTargetTest, ATypeListOnTheSourceIsReadAndTheDropFinishes) {
  XdndTarget t(td_, target_win_, hooks_);
  // Four types: the list lies on the source's window and the message says so (bit 0).
  const unsigned long types[4] = {atom(sd_, "text/plain"), atom(sd_, "UTF8_STRING"), atom(sd_, "STRING"),
                                  atom(sd_, "text/uri-list")};
  XChangeProperty(sd_, source_win_, atom(sd_, "XdndTypeList"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types), 4);
  XSetSelectionOwner(sd_, atom(sd_, "XdndSelection"), source_win_, CurrentTime);
  send(source_win_, "XdndEnter", (5L << 24) | 1, static_cast<long>(types[0]), static_cast<long>(types[1]),
       static_cast<long>(types[2]));
  send(source_win_, "XdndPosition", 0, (20L << 16) | 30, CurrentTime, static_cast<long>(atom(sd_, "XdndActionCopy")));
  const std::string uris = "file:///tmp/a.txt\r\n";
  pump(t, uris);
  ASSERT_EQ(seen_, (std::vector<std::string>{"enter " + uris + " 20,30"}));
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].message_type, atom(sd_, "XdndStatus"));
  EXPECT_EQ(static_cast<Window>(replies_[0].data.l[0]), target_win_);
  EXPECT_EQ(replies_[0].data.l[1] & 1, 1);
  EXPECT_EQ(static_cast<Atom>(replies_[0].data.l[4]), atom(sd_, "XdndActionCopy"));

  // A position from a window that is not the source is not answered; the source's own is.
  send(source_win_ + 1, "XdndPosition", 0, (1L << 16) | 1, CurrentTime, 0);
  send(source_win_, "XdndPosition", 0, (25L << 16) | 35, CurrentTime, 0);
  send(source_win_, "XdndDrop", 0, CurrentTime, 0, 0);
  pump(t, uris);
  EXPECT_EQ(seen_, (std::vector<std::string>{"enter " + uris + " 20,30", "over 25,35", "drop"}));
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[2].message_type, atom(sd_, "XdndFinished"));
  EXPECT_EQ(replies_[2].data.l[1] & 1, 1);
}

TEST_F(XdndTargetTest, ASourceWithoutFileListsIsToldNoAndReachesNoHook) {
  XdndTarget t(td_, target_win_, hooks_);
  send(source_win_, "XdndEnter", 5L << 24, static_cast<long>(atom(sd_, "UTF8_STRING")), 0, 0);
  send(source_win_, "XdndPosition", 0, (20L << 16) | 30, CurrentTime, 0);
  send(source_win_, "XdndDrop", 0, CurrentTime, 0, 0);
  pump(t, "");
  EXPECT_TRUE(seen_.empty());
  ASSERT_EQ(replies_.size(), 2u);
  EXPECT_EQ(replies_[0].message_type, atom(sd_, "XdndStatus"));
  EXPECT_EQ(replies_[0].data.l[1] & 1, 0);
  EXPECT_EQ(replies_[1].message_type, atom(sd_, "XdndFinished"));
  EXPECT_EQ(replies_[1].data.l[1] & 1, 0);
}

}  // namespace
