#pragma once
// tervane-desktop as the end-to-end tests start it: its places in a temporary folder, its account
// made at the account server stand-in and signed in beforehand (kept in the keyring, where the program
// finds it), and the built front end copied with a probe script beside it.
//
//   ASSERT_EQ(quil_e2e::desktop_world(t.path, rv.port(), "nadia@example.test", server), "");
//   ASSERT_EQ(quil_e2e::front_end_with_probe(dist, probe, t.path / "web"), "");
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "child_process.h"
#include "client_fixture.h"
#include "quil/account_server/server.h"
#include "quil/base/json.h"
#include "quil/desktop/account/account.h"
#include "quil/desktop/account/book_commands.h"
#include "stand_in_sign_in.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace quil_e2e {

// The places of the desktop program (also read by this process while its account signs in).
inline void desktop_places(const std::filesystem::path& root) {
  const std::filesystem::path home = std::getenv("HOME");
  for (auto [k, v] : {std::pair{"XDG_CONFIG_HOME", home / "config"}, {"XDG_CACHE_HOME", home / "cache"},
                      {"QUIL_USER_RUN_DIR", root / "run"}, {"QUIL_USER_TEMP_DIR", root / "run"},
                      {"QUIL_LOG_DIR", root / "logs"}, {"QUIL_APP_DATA", root / "app"}}) {
    std::filesystem::create_directories(v);
    ::setenv(k, v.c_str(), 1);
  }
}

// The desktop's account made at the account server (TERVANE_API_URL) and signed in with a password;
// the address book's key made and its recovery key saved, as on the person's first day, so that the
// program opens on the overview without asking for either; `book`, when given, saved as its first
// address book, and the recovery key put into `recovery_key` when asked. "" or what failed.
inline std::string desktop_sign_in(const char* email, const quil::json::Value* book = nullptr,
                                   std::string* recovery_key = nullptr) {
  using namespace quil::desktop;
  using quil::account::test::run;
  auto account = account_setup();
  if (std::string e = test::sign_in_at_stand_in(*account, std::getenv("XDG_CACHE_HOME"), email, "correct horse battery");
      !e.empty())
    return e;
  auto ok = [](const AccountAnswer& r) { return r && r->is_object() && r->find("ok") && r->find("ok")->as_bool(); };
  auto opened = run(book_open(*account));
  if (!ok(opened)) return "the address book did not open";
  const std::string owner = opened->find("owner")->as_string();
  if (!ok(run(book_setup(*account, owner)))) return "the address book's key was not made";
  auto key = run(book_recovery_key(*account, owner));
  if (!ok(key) || !key->find("recoveryKey")->is_string()) return "no recovery key";
  if (!ok(run(book_recovery_key_saved(*account, owner, key->find("recoveryKey")->as_string()))))
    return "the recovery key was not saved";
  if (book && !ok(run(book_save(*account, owner, 0, *book)))) return "the address book was not saved";
  if (recovery_key) *recovery_key = key->find("recoveryKey")->as_string();
  return "";
}

// Everything the program needs around it: its places under `root`, the rendezvous program on loopback
// at `rv_port`, the account server stand-in started (its address and certificate in the environment)
// and the account `email` signed in there (none: nobody is signed in) with `book` as its address book
// (none: none yet). The server, or what failed.
inline std::string desktop_world(const std::filesystem::path& root, uint16_t rv_port, const char* email,
                                 std::unique_ptr<quil::account_server::AccountServer>& server,
                                 const quil::json::Value* book = nullptr, std::string* recovery_key = nullptr) {
  desktop_places(root);
  ::setenv("TERVANE_RV", ("127.0.0.1:" + std::to_string(rv_port)).c_str(), 1);
  auto started = quil::account_server::AccountServer::start({.ca_file = root / "ca.pem"});
  if (!started) return started.error();
  server = std::move(*started);
  ::setenv("TERVANE_API_URL", server->base_url().c_str(), 1);
  ::setenv("QUIL_ACCOUNT_CA_FILE", (root / "ca.pem").c_str(), 1);
  return email ? desktop_sign_in(email, book, recovery_key) : "";
}
// Takes back what desktop_world put into the environment.
inline void desktop_world_end() {
  for (const char* k : {"TERVANE_RV", "TERVANE_API_URL", "QUIL_ACCOUNT_CA_FILE"}) ::unsetenv(k);
}

// The built front end `dist` copied to `to`, with `probe` beside it loaded by every page. "" or what failed.
inline std::string front_end_with_probe(const std::filesystem::path& dist, const std::filesystem::path& probe,
                                        const std::filesystem::path& to) {
  std::filesystem::copy(dist, to, std::filesystem::copy_options::recursive);
  std::filesystem::copy_file(probe, to / "probe.js");
  std::string index = quil::testing::read_file(to / "index.html");
  const size_t head = index.find("</head>");
  if (head == std::string::npos) return "index.html has no head";
  index.insert(head, "<script src=\"/probe.js\" defer></script>");
  std::ofstream(to / "index.html", std::ios::trunc) << index;
  return "";
}

// What a test of the program needs before it starts it: the front end built in `dist`, each display
// started at its size (as Xvfb takes it, "1280x800x24"), and xdotool working there. "" or what is
// missing.
inline std::string desktop_displays(const std::filesystem::path& dist,
                                    std::initializer_list<std::pair<quil::testing::Xvfb*, std::string>> displays) {
  if (!std::filesystem::exists(dist / "index.html")) return "the web front end is not built (web/dist)";
  for (const auto& [x, size] : displays)
    if (std::string why = x->start(size.c_str()); !why.empty()) return why;
  for (const auto& [x, size] : displays)
    if (x->run("xdotool version") != 0) return "xdotool cannot be run";
  return "";
}

}  // namespace quil_e2e
