// Demo step: one remote-help round between a helper's viewer and tervane-host, then the regular host
// coming back. Starts its own Xvfb, rendezvous server and worker in temporary folders.
//   Usage: quil-assistance-demo
#include <cstdio>

#include "assistance_round.h"

int main() {
  using namespace quil_e2e;
  quil::testing::Xvfb x;
  if (auto why = x.start("640x480x24"); !why.empty()) {
    std::printf("remote help: %s\n", why.c_str());
    return 1;
  }
  RendezvousProgram rv;
  if (rv.port() == 0) {
    std::printf("remote help: quil-rendezvous did not start\n");
    return 1;
  }
  Round r(x.display(), rv.port());
  Helper helper(rv.port());
  auto step = [](const char* what, const std::string& error) {
    std::printf("  %-60s %s\n", what, error.empty() ? "ok" : error.c_str());
    return error.empty();
  };
  bool ok = step("worker started, indicator window mapped", r.start_worker()) &&
            step("app connected", r.connect_app()) && step("regular host online", r.regular_online());
  if (ok) std::printf("    regular host key %s\n", r.regular_key.c_str());
  ok = ok && step("prepare: regular host put aside, throw-away identity made", r.prepare());
  if (ok) std::printf("    temporary host key %s\n", quil::hex_encode(r.lease_key).c_str());
  ok = ok && step("sign the receiver statement, start the temporary host", r.sign_and_start());
  if (ok) std::printf("    temporary host registered at %llu\n", static_cast<unsigned long long>(r.address));
  ok = ok && step("install the helper's claim", r.install_claim(helper));
  ok = ok && step("helper dials with its host ticket; the app sees the request", r.helper_knocks(helper));
  if (ok)
    std::printf("    incoming: helper_email %s, helper_verified %s\n",
                json::compact_text(*r.incoming->find("helper_email")).c_str(),
                json::compact_text(*r.incoming->find("helper_verified")).c_str());
  ok = ok && step("answer with the account service's signed admission", r.answer());
  ok = ok && step("helper's session up", helper.wait_up() ? "" : helper.last_status());
  ok = ok && step("end: temporary host stopped, folder removed", r.end());
  ok = ok && step("regular host back online under its own key", r.regular_back());
  return ok ? 0 : 1;
}
