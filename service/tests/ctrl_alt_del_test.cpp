#include "quil/service/ctrl_alt_del.h"

#include <gtest/gtest.h>

#include <vector>

namespace quil::service {
namespace {

// A modelled policy key: the value (absent, or a type and data), statuses to fail with, and the
// sequence library. `sent` records each SendSAS call.
struct Model {
  std::optional<uint32_t> console = 1;
  std::optional<uint32_t> console_later;  // what the second read of the console gives, if different
  uint32_t open_status = 0;
  bool present = true;
  uint32_t type = kRegDword;
  uint32_t data = 1;
  uint32_t query_status = 0;  // another failure than "absent"
  uint32_t set_status = 0;
  uint32_t delete_status = 0;
  uint32_t load_error = 0;
  bool has_entry = true;
  int reads = 0, writes = 0, opens = 0, closes = 0, loads = 0, frees = 0, sent = 0;
  std::vector<std::string> log;

  SasPorts ports() {
    SasPorts p;
    p.console_session = [this] { return (reads++ > 0 && console_later) ? console_later : console; };
    p.open_policy = [this] { opens += open_status == 0; return open_status; };
    p.query_policy = [this]() -> PolicyRead {
      if (query_status != 0) return {query_status, 0, 0};
      if (!present) return {kStatusFileNotFound, 0, 0};
      return {0, type, data};
    };
    p.set_policy_one = [this] {
      if (set_status != 0) return set_status;
      ++writes;
      present = true, type = kRegDword, data = 1;
      return 0u;
    };
    p.delete_policy = [this] {
      if (delete_status != 0) return delete_status;
      ++writes;
      present = false;
      return 0u;
    };
    p.close_policy = [this] { ++closes; };
    p.load_library = [this] { loads += load_error == 0; return load_error; };
    p.has_send_sas = [this] { return has_entry; };
    p.send_sas = [this] { ++sent; };
    p.free_library = [this] { ++frees; };
    p.log = [this](const std::string& l) { log.push_back(l); };
    return p;
  }
};

TEST(CtrlAltDel, PolicyTable) {
  struct Case {
    const char* name;
    void (*setup)(Model&);
    int sent;
    int writes;
    bool present_after;
    std::vector<std::string> log;
  } cases[] = {
      {"value 1 sends, registry untouched", [](Model&) {}, 1, 0, true, {"Ctrl+Alt+Del requested for console 1"}},
      {"value 3 sends", [](Model& m) { m.data = 3; }, 1, 0, true, {"Ctrl+Alt+Del requested for console 1"}},
      {"value 0 refused", [](Model& m) { m.data = 0; }, 0, 0, true,
       {"Ctrl+Alt+Del: this computer's policy keeps it from services (SoftwareSASGeneration 0, 0)"}},
      {"value 2 refused", [](Model& m) { m.data = 2; }, 0, 0, true,
       {"Ctrl+Alt+Del: this computer's policy keeps it from services (SoftwareSASGeneration 2, 0)"}},
      {"text value refused", [](Model& m) { m.type = kRegSz; }, 0, 0, true,
       {"Ctrl+Alt+Del: this computer's policy keeps it from services (SoftwareSASGeneration 1, 0)"}},
      {"query failure refused", [](Model& m) { m.query_status = 5; }, 0, 0, true,
       {"Ctrl+Alt+Del: this computer's policy keeps it from services (SoftwareSASGeneration 0, 5)"}},
      {"absent: set, sent, taken back", [](Model& m) { m.present = false; }, 1, 2, false,
       {"Ctrl+Alt+Del requested for console 1"}},
      {"absent, not settable", [](Model& m) { m.present = false, m.set_status = 5; }, 0, 0, false,
       {"Ctrl+Alt+Del: the policy not set (5)"}},
      {"absent, not taken back", [](Model& m) { m.present = false, m.delete_status = 5; }, 1, 1, true,
       {"Ctrl+Alt+Del requested for console 1", "Ctrl+Alt+Del: the policy not taken back (5)"}},
      {"key does not open", [](Model& m) { m.open_status = 5; }, 0, 0, true,
       {"Ctrl+Alt+Del: the policy does not open (5)"}},
      {"console switched before", [](Model& m) { m.console = 2; }, 0, 0, true,
       {"Ctrl+Alt+Del: the worker's console is no longer active"}},
      {"no console", [](Model& m) { m.console.reset(); }, 0, 0, true,
       {"Ctrl+Alt+Del: the worker's console is no longer active"}},
      {"console switched meanwhile", [](Model& m) { m.present = false, m.console_later = 2; }, 0, 2, false, {}},
      {"no library", [](Model& m) { m.load_error = 126; }, 0, 0, true, {"Ctrl+Alt+Del: no sas.dll here (126)"}},
      {"no entry point", [](Model& m) { m.has_entry = false; }, 0, 0, true,
       {"Ctrl+Alt+Del: sas.dll has no SendSAS"}},
  };
  for (const auto& c : cases) {
    Model m;
    c.setup(m);
    send_ctrl_alt_del(m.ports(), 1);
    EXPECT_EQ(m.sent, c.sent) << c.name;
    EXPECT_EQ(m.writes, c.writes) << c.name;
    EXPECT_EQ(m.present, c.present_after) << c.name;
    EXPECT_EQ(m.log, c.log) << c.name;
    EXPECT_EQ(m.opens, m.closes) << c.name << ": the key is closed on every path";
    EXPECT_EQ(m.loads, m.frees) << c.name << ": the library is freed on every path";
  }
}

}  // namespace
}  // namespace quil::service
