#include <gtest/gtest.h>
#include <stdlib.h>

#include "quil/platform/named_event.h"
#include "temp_dir.h"

namespace {

TEST(NamedEvent, SetOnlyWhileTheServiceWaits) {
  quil::testing::TempDir dir;
  ::setenv("QUIL_EVENTS_DIR", dir.path.c_str(), 1);
  const std::string name = "Global\\QuilmarCtrlAltDel";
  EXPECT_FALSE(quil::named_event::open_for_set(name)) << "no service";
  {
    auto waiter = quil::named_event::Waiter::create(name);
    ASSERT_TRUE(waiter);
    EXPECT_TRUE(std::filesystem::exists(dir.path / "QuilmarCtrlAltDel"));
    EXPECT_FALSE(waiter->wait(0));
    auto e = quil::named_event::open_for_set(name);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(waiter->wait(1000));
    EXPECT_FALSE(waiter->wait(0)) << "two sets before a wait count once";
  }
  // The service stopped waiting: the event is there but nobody takes it.
  EXPECT_FALSE(quil::named_event::open_for_set(name));
  // A name is never a path.
  EXPECT_FALSE(quil::named_event::open_for_set("Global\\..\\..\\etc\\passwd"));
  ::unsetenv("QUIL_EVENTS_DIR");
}

}  // namespace
