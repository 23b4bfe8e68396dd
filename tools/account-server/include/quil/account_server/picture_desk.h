#pragma once
// The stand-in's computer pictures, presence tickets and live sessions:
//
//   GET, PUT, DELETE /v1/address-book/pictures/{slot}   {"blob":"<base64>"} per account and slot (32 hex
//                    digits); GET of an empty slot is 404 "not-found"; a PUT over the account's limit of
//                    slots is 409 "too-many", a blob over 64,040 bytes 413 "too-large"
//   POST /v1/network/presence   {"ticket":"<base64>","expires_in":n}: the tickets a test queued, in order,
//                    then fresh random ones (300 s)
//   GET  /v1/address-book/live  {"sessions":[...]}: what a test set for the account
//
// Loopback-only controls:
//   POST /__test/presence/tickets {"tickets":["<base64>",..],"expires_in":n}
//   POST /__test/book/live        {"account","sessions":[{"slot","device_id","device_name",..}]}
//   POST /__test/book/picture-limit {"count":n}
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quil/account_server/server.h"
#include "quil/base/json.h"

namespace quil::account_server {

class PictureDesk {
public:
  // The stored blob of an account's slot, if any.
  std::optional<std::vector<uint8_t>> picture(const std::string& account, const std::string& slot) const;
  void set_picture(const std::string& account, const std::string& slot, std::vector<uint8_t> blob);
  // Tickets handed out next, in order, each living `expires_in` seconds.
  void queue_tickets(std::vector<std::vector<uint8_t>> tickets, uint64_t expires_in);
  void set_live(const std::string& account, json::Value sessions);
  // The sessions a test set for `account` (an array), which the live list adds after the lanes held.
  json::Value live_of(const std::string& account);
  // How many slots an account may fill before a new one is "too-many".
  void set_limit(size_t count);
  void install(AccountServer::Impl& impl);

private:
  mutable std::mutex m_;
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> pictures_;  // by account, then slot
  size_t limit_ = 1000;
  std::deque<std::pair<std::vector<uint8_t>, uint64_t>> tickets_;
  std::map<std::string, json::Value> live_;  // by account: the "sessions" value
};

}  // namespace quil::account_server
