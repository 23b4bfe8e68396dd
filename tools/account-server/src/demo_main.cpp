// account-demo: the account step of the demo on its own (see account_demo).
#include <cstdio>

#include "quil/account_server/demo.h"

int main() {
  const bool proofs = quil::account_server::account_demo(stdout);
  const bool events = quil::account_server::account_events_demo(stdout);
  return proofs && events ? 0 : 1;
}
