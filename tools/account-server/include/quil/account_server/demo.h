#pragma once
// The account step of the demo: starts the stand-in over HTTPS on loopback, sends an authorised
// GET /v1/me through the account API (trusting only the stand-in's fresh CA), prints the verdict, then
// sends the same proof a second time and prints the server's refusal. Returns true when both went
// as they should.
#include <cstdio>

namespace quil::account_server {

bool account_demo(std::FILE* out);

// The sign-up, event-stream and remote-help step: completes a sign-up, watches the address book and prints the "book-changed"
// event the stand-in pushes, then approves a helper's claim on a remote-help request.
bool account_events_demo(std::FILE* out);

}  // namespace quil::account_server
