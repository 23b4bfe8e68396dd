// Promises on the X11 clipboard: values made only when a program asks, answered through INCR when
// large, refused when they cannot be made, and a requestor that goes away while its value is made
// does not take the process with it. xclip is the program that pastes.
// gtest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "in_ci.h"
#include "quil/platform/x11_clipboard.h"
#include "xclip.h"
#include "xvfb.h"

namespace {

using quil::clip::X11Clipboard;

// One clipboard window served on a thread of its own, as the clipboard threads serve theirs.
class Owner {
 public:
  Owner(const std::string& display, std::vector<std::string> targets, X11Clipboard::Render render,
        X11Clipboard::Hold hold = nullptr) {
    thread_ = std::thread([this, display, targets, render, hold] {
      auto cb = X11Clipboard::open(display.c_str());
      owned_ = cb && cb->set_promise(targets, render, hold);
      ready_ = true;
      while (cb && run_) {
        pollfd p{cb->fd(), POLLIN, 0};
        ::poll(&p, 1, 20);
        cb->pump();
        std::vector<std::function<void(X11Clipboard&)>> now;
        {
          std::lock_guard<std::mutex> g(m_);
          now.swap(tasks_);
        }
        for (auto& t : now) t(*cb);
      }
    });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Owner() {
    run_ = false;
    thread_.join();
  }
  bool owned() const { return owned_; }
  // Runs work on the owner's thread, as the clipboard thread runs what is posted to it.
  void post(std::function<void(X11Clipboard&)> work) {
    std::lock_guard<std::mutex> g(m_);
    tasks_.push_back(std::move(work));
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false}, run_{true}, owned_{false};
  std::mutex m_;
  std::vector<std::function<void(X11Clipboard&)>> tasks_;
};

bool have_xclip() { return std::system("command -v xclip >/dev/null 2>&1") == 0; }

}  // namespace

TEST(X11Promise, ValuesAreMadeAtTheRequestLargeOnesInSteps) {
  if (!have_xclip()) {
    QUIL_COMPONENT_MISSING("xclip is missing");
  }
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  std::string big(900'000, 'p');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = char(i);
  std::atomic<int> made{0};
  Owner owner(x.display(), {"image/png", "text/uri-list"}, [&](const std::string& t) -> std::optional<std::string> {
    ++made;
    if (t == "image/png") return big;
    return std::nullopt;  // this one cannot be made
  });
  ASSERT_TRUE(owner.owned());
  const std::string targets = quil::testing::xclip_read_target(x.display(), "TARGETS");
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("UTF8_STRING"), std::string::npos) << "a promise offers only its own targets";
  EXPECT_EQ(made.load(), 0) << "nothing is made for TARGETS";
  EXPECT_EQ(quil::testing::xclip_read_target(x.display(), "image/png"), big);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(quil::testing::xclip_read_target(x.display(), "text/uri-list"), "");
  EXPECT_EQ(quil::testing::xclip_read_target(x.display(), "UTF8_STRING"), "");
  EXPECT_EQ(made.load(), 2);
}

TEST(X11Promise, ARequestorThatGoesWhileItsValueIsMadeEndsNothing) {
  if (!have_xclip()) {
    QUIL_COMPONENT_MISSING("xclip is missing");
  }
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  std::atomic<bool> making{false}, gone{false};
  std::atomic<int> calls{0};
  Owner owner(x.display(), {"image/png"}, [&](const std::string&) -> std::optional<std::string> {
    if (calls++ == 0) {
      making = true;
      while (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::string("value");
  });
  ASSERT_TRUE(owner.owned());
  // A requestor of our own asks, then closes its window and its connection before the answer comes.
  Display* d = XOpenDisplay(x.display().c_str());
  ASSERT_NE(d, nullptr);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XConvertSelection(d, XInternAtom(d, "CLIPBOARD", False), XInternAtom(d, "image/png", False),
                    XInternAtom(d, "PASTE", False), w, CurrentTime);
  XFlush(d);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!making && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(making.load());
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  gone = true;
  // The owner lives on and serves the next program.
  EXPECT_EQ(quil::testing::xclip_read_target(x.display(), "image/png"), "value");
}

// A value made elsewhere: the request is held while the owner serves every other request, answered
// when the value comes, and refused when the promise goes first.
TEST(X11Promise, AHeldRequestWaitsWhileOthersAreServed) {
  if (!have_xclip()) {
    QUIL_COMPONENT_MISSING("xclip is missing");
  }
  quil::testing::Xvfb x;
  QUIL_START_XVFB(x);
  std::atomic<uint64_t> ticket{0};
  Owner owner(
      x.display(), {"image/png", "text/uri-list"},
      [&](const std::string&) -> std::optional<std::string> { return std::string("picture"); },
      [&](const std::string& target, uint64_t t) {
        if (target != "text/uri-list") return false;
        ticket = t;
        return true;
      });
  ASSERT_TRUE(owner.owned());
  auto files = std::async(std::launch::async,
                          [&] { return quil::testing::xclip_read_target(x.display(), "text/uri-list"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ticket && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(ticket.load(), 0u);
  EXPECT_EQ(quil::testing::xclip_read_target(x.display(), "image/png"), "picture") << "served while one waits";
  EXPECT_EQ(files.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  owner.post([&](X11Clipboard& cb) { cb.answer(ticket, std::string("file:///saved\r\n")); });
  EXPECT_EQ(files.get(), "file:///saved\r\n");

  ticket = 0;
  const auto asked = std::chrono::steady_clock::now();
  auto refused = std::async(std::launch::async,
                            [&] { return quil::testing::xclip_read_target(x.display(), "text/uri-list"); });
  while (!ticket && std::chrono::steady_clock::now() < asked + std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_NE(ticket.load(), 0u);
  owner.post([](X11Clipboard& cb) { cb.drop_promise(); });
  EXPECT_EQ(refused.get(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5)) << "left waiting for its answer";
}
