#include "quil/host/com_security.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "worker_fixture.h"

namespace quil::host {
namespace {

TEST(ComSecurity, ThreadLogsItsOutcomeAndSettlesEitherWay) {
  struct Case {
    const char* fault;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, R"(COM security set in \d+ ms)"},
      {"CoInitializeSecurity 0x80010119",
       R"(COM security not set \(CoInitializeSecurity 0x80010119\) in \d+ ms: a paste of the viewer's files may fail)"},
  };
  for (const Case& c : cases) {
    testing::WorkerFolders f;
    if (c.fault)
      ::setenv("QUIL_FAULT_COM_SECURITY", c.fault, 1);
    else
      ::unsetenv("QUIL_FAULT_COM_SECURITY");
    EXPECT_EQ(clip_com_security_pending(1), 0);
    EXPECT_FALSE(clip_com_security_wait(std::chrono::milliseconds(0)));
    main_com_security_thread();
    EXPECT_TRUE(clip_com_security_wait(std::chrono::milliseconds(0)));
    ASSERT_EQ(f.logged().size(), 1u);
    EXPECT_TRUE(std::regex_match(f.logged()[0], std::regex(c.line))) << f.logged()[0];
  }
  ::unsetenv("QUIL_FAULT_COM_SECURITY");
}

TEST(WorkerLog, DropsNulCharacters) {
  testing::WorkerFolders f;
  main_log(std::string("a\0b\0", 4));
  main_log("");
  EXPECT_EQ(f.logged(), (std::vector<std::string>{"ab", ""}));
}

}  // namespace
}  // namespace quil::host
