// The XDND drop target against a source written out message by message on a second connection: the
// branches a GTK source does not take (a type list on the source's window, a source without file lists,
// messages from a window that is not the source); and the relay of a toolkit's top-level window (a
// third connection) handing on to a child window of the target's the drags over it. The drag source's
// loop against a target written out the same way, the button let go before the target answered.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quil/platform/xdnd.h"
#include "xvfb.h"

namespace {

using quil::xdnd::Reach;
using quil::xdnd::TargetHooks;
using quil::xdnd::XdndRelay;
using quil::xdnd::XdndTarget;

Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// An XDND message from one side's connection to the other side's window: data.l[0] names the
// sender's window, l[1..4] as each message defines them.
void send_message(Display* d, Window to, const char* type, Window from, long l1, long l2, long l3, long l4) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = to;
  ev.xclient.message_type = atom(d, type);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(from);
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  ev.xclient.data.l[4] = l4;
  XSendEvent(d, to, False, NoEventMask, &ev);
  XSync(d, False);
}

// One display with two connections: the target's side and the source's, each with its window.
class TwoSides : public ::testing::Test {
 protected:
  void SetUp() override {
    QUIL_START_XVFB(x_, "640x480x24");
    td_ = XOpenDisplay(x_.display().c_str());
    sd_ = XOpenDisplay(x_.display().c_str());
    ASSERT_TRUE(td_ && sd_);
  }
  void TearDown() override {
    if (sd_) XCloseDisplay(sd_);
    if (td_) XCloseDisplay(td_);
  }
  // Whether the derived set-up may go on to make its windows.
  bool opened() { return !IsSkipped() && !HasFatalFailure(); }

  quil::testing::Xvfb x_;
  Display *td_ = nullptr, *sd_ = nullptr;
  Window target_win_ = 0, source_win_ = 0;
};

class XdndTargetTest : public TwoSides {
 protected:
  void SetUp() override {
    TwoSides::SetUp();
    if (!opened()) return;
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

  void send(Window from, const char* type, long l1, long l2, long l3, long l4) {
    send_message(sd_, target_win_, type, from, l1, l2, l3, l4);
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

// A top-level window whose own program takes drops (its toolkit), holding the target's window as a
// child: the toolkit's program asks the relay about each position; over the child the drag goes there
// and the child answers in the top-level window's name, elsewhere (also in a hole of the child's shape)
// it stays the toolkit's, and crossing over makes one side leave.
TEST_F(XdndTargetTest, ARelayHandsTheDragsOverAChildToItAndKeepsTheRest) {
  Display* rd = XOpenDisplay(x_.display().c_str());
  ASSERT_NE(rd, nullptr);
  const Window top = XCreateSimpleWindow(rd, DefaultRootWindow(rd), 300, 100, 200, 200, 0, 0, 0);
  quil::xdnd::make_aware(rd, top);
  XMapWindow(rd, top);
  XSync(rd, False);
  // The picture: the child at (50, 50) of the top-level window, 80 x 80, made by the target's connection.
  const Window child = XCreateSimpleWindow(td_, top, 50, 50, 80, 80, 0, 0, 0);
  XMapWindow(td_, child);
  XSync(td_, False);
  {
    XdndTarget t(td_, child, hooks_, top, Reach::forwarded);
    XdndRelay relay(rd, top);
    // The toolkit keeps its own mark and gets no proxy: sources keep talking to it.
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(rd, top, atom(rd, "XdndProxy"), 0, 1, False, AnyPropertyType, &got, &format, &n, &after,
                       &data);
    if (data) XFree(data);
    EXPECT_EQ(got, static_cast<Atom>(None));

    XSetSelectionOwner(sd_, atom(sd_, "XdndSelection"), source_win_, CurrentTime);
    const std::vector<Atom> types{atom(rd, "text/uri-list")};
    const std::string uris = "file:///tmp/a.txt\r\n";
    // The picture's shape leaves a hole at its right (where the page shows something over it): the
    // drag there is the toolkit's.
    XRectangle shown{0, 0, 60, 80};
    XShapeCombineRectangles(td_, child, ShapeBounding, 0, 0, &shown, 1, ShapeSet, YXBanded);
    XSync(td_, False);
    struct Step {
      int x, y;
      bool child, toolkit_leaves;
      std::vector<std::string> heard;  // what the child's target heard of it
    };
    const std::vector<Step> steps = {
        {310, 110, false, false, {}},                              // over the toolkit's part
        {360, 160, true, true, {"enter " + uris + " 360,160"}},    // onto the child
        {370, 170, true, false, {"over 370,170"}},
        {450, 250, false, false, {"leave"}},                       // off it again
        {365, 165, true, true, {"enter " + uris + " 365,165"}},
        {420, 160, false, false, {"leave"}},                       // into the hole
        {400, 160, true, true, {"enter " + uris + " 400,160"}},
    };
    for (const Step& st : steps) {
      const size_t before = seen_.size();
      const auto p = relay.position(source_win_, types, st.x, st.y, CurrentTime);
      EXPECT_EQ(p.child, st.child) << st.x << "," << st.y;
      EXPECT_EQ(p.toolkit_leaves, st.toolkit_leaves) << st.x << "," << st.y;
      pump(t, uris);
      EXPECT_EQ(std::vector<std::string>(seen_.begin() + long(before), seen_.end()), st.heard) << st.x << "," << st.y;
    }
    // Every position the child had was answered to the source, in the top-level window's name.
    ASSERT_EQ(replies_.size(), 4u);
    for (const auto& r : replies_) {
      EXPECT_EQ(r.message_type, atom(sd_, "XdndStatus"));
      EXPECT_EQ(static_cast<Window>(r.data.l[0]), top);
      EXPECT_EQ(r.data.l[1] & 1, 1);
    }
    // Dropped on the child: it takes the drop and finishes it; nothing is left for the toolkit.
    EXPECT_TRUE(relay.drop(CurrentTime));
    pump(t, uris);
    EXPECT_EQ(seen_.back(), "drop");
    ASSERT_EQ(replies_.size(), 5u);
    EXPECT_EQ(replies_[4].message_type, atom(sd_, "XdndFinished"));
    EXPECT_EQ(static_cast<Window>(replies_[4].data.l[0]), top);
    EXPECT_EQ(replies_[4].data.l[1] & 1, 1);
    // A drag that leaves from the toolkit's part is the toolkit's own to end.
    EXPECT_FALSE(relay.position(source_win_, types, 310, 110, CurrentTime).child);
    EXPECT_FALSE(relay.leave());
  }
  XCloseDisplay(rd);
}

// ---- the drag source ---------------------------------------------------------------------------------

// The source's loop on its own connection and thread, over a target window played here: a slow program
// that answers the last position only after the button went up.
class XdndSourceTest : public TwoSides {
 protected:
  void SetUp() override {
    TwoSides::SetUp();
    if (!opened()) return;
    target_win_ = XCreateSimpleWindow(td_, DefaultRootWindow(td_), 0, 0, 200, 200, 0, 0, 0);
    quil::xdnd::make_aware(td_, target_win_);
    XMapWindow(td_, target_win_);
    source_win_ = XCreateSimpleWindow(sd_, DefaultRootWindow(sd_), 400, 0, 10, 10, 0, 0, 0);
    XSync(td_, False);
    XSync(sd_, False);
  }
  void TearDown() override {
    if (drag_.valid()) drag_.wait();
    TwoSides::TearDown();
  }

  // The button goes down over the target and the source's loop starts.
  void start_drag() {
    XTestFakeMotionEvent(td_, -1, 50, 50, CurrentTime);
    XTestFakeButtonEvent(td_, 1, True, CurrentTime);
    XSync(td_, False);
    drag_ = std::async(std::launch::async, [this] {
      quil::xdnd::DragOptions o;
      o.uri_list = [] { return std::optional<std::string>("file:///tmp/a.txt\r\n"); };
      return quil::xdnd::xdnd_drag(sd_, source_win_, o);
    });
  }
  void let_go() {
    XTestFakeButtonEvent(td_, 1, False, CurrentTime);
    XSync(td_, False);
  }
  // The next XDND message to the target; nullopt after 10 s.
  std::optional<std::string> next_message() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(td_)) {
        XEvent ev;
        XNextEvent(td_, &ev);
        if (ev.type != ClientMessage || ev.xclient.window != target_win_) continue;
        char* name = XGetAtomName(td_, ev.xclient.message_type);
        std::string n = name ? name : "";
        if (name) XFree(name);
        return n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }
  void answer(const char* type, long l1, long l4) { send_message(td_, source_win_, type, target_win_, l1, 0, 0, l4); }
  quil::xdnd::DragEnd drag_end() {
    if (drag_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the drag loop did not end within 10 s";
      return quil::xdnd::DragEnd::failed;
    }
    return drag_.get().end;
  }

  std::future<quil::xdnd::DragResult> drag_;
};

TEST_F(XdndSourceTest, AnAnswerThatComesAfterTheButtonWentUpDecides) {
  // Taken: the files are dropped once the target says it takes them.
  start_drag();
  ASSERT_EQ(next_message(), "XdndEnter");
  ASSERT_EQ(next_message(), "XdndPosition");
  let_go();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the loop has seen the release by now
  answer("XdndStatus", 1, static_cast<long>(atom(td_, "XdndActionCopy")));
  ASSERT_EQ(next_message(), "XdndDrop");
  answer("XdndFinished", 1, 0);
  EXPECT_EQ(drag_end(), quil::xdnd::DragEnd::dropped);

  // Refused: the drag leaves the target and ends untaken.
  start_drag();
  ASSERT_EQ(next_message(), "XdndEnter");
  ASSERT_EQ(next_message(), "XdndPosition");
  let_go();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  answer("XdndStatus", 0, 0);
  EXPECT_EQ(next_message(), "XdndLeave");
  EXPECT_EQ(drag_end(), quil::xdnd::DragEnd::not_taken);
}

}  // namespace
