#pragma once
// The stand-in's live lanes: PUT and DELETE "/v1/address-book/live/{slot}" put a lease on a lane and
// take it off, GET "/v1/address-book/live" lists the account's held lanes ({"sessions":[Mark...]}, with
// "mine" for the asking device). A lease runs out `ttl_s` seconds (default 30) after its last PUT.
//
// Test controls (loopback only):
//   POST /__test/live/hold  {"on":true}    PUT and DELETE of lanes wait, unanswered, until it is off
//                                          again (or the server stops): a reply that never comes in time
//   POST /__test/live/ttl   {"ttl_s":n}
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quil/account_server/server.h"

namespace quil::account_server {

class LiveDesk {
public:
  struct Lane {
    std::string slot;
    std::string lease;
    std::string jkt;  // the device that put it there
    std::string device_id;
    std::string device_name;
    bool agent = false;
    std::string since;
    int64_t expires_s = 0;
  };
  void set_hold(bool on);
  void set_ttl(int64_t seconds);
  // The account's leases that have not run out.
  std::vector<Lane> lanes(const std::string& account) const;
  // The body of the last PUT or DELETE to `path`, as it came.
  std::string last_body(const std::string& path) const;
  void install(AccountServer::Impl& impl);

private:
  AccountServer::Impl* impl_ = nullptr;
  mutable std::mutex m_;
  bool hold_ = false;  // under impl_->m, waited for on impl_->cv
  int64_t ttl_s_ = 30;
  std::map<std::string, std::vector<Lane>> lanes_;  // by account
  std::map<std::string, std::string> last_bodies_;
};

}  // namespace quil::account_server
