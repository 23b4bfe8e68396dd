// account-demo: the account step of the demo on its own (see account_demo).
#include <cstdio>

#include "quil/account_server/demo.h"

int main() { return quil::account_server::account_demo(stdout) ? 0 : 1; }
