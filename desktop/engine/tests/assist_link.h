#pragma once
// A desktop link to the host worker whose worker end the test plays over a socket pair, under the
// test clock: connect with a status, read what the link sent, answer it with matching identifiers.
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "quil/base/clock.h"
#include "quil/desktop/engine/service_assistance.h"
#include "temp_dir.h"
#include "worker_end.h"

namespace quil::desktop {

// A reply as the worker writes it.
inline json::Value reply_value(std::string op, const json::Value& nonce, std::optional<json::Value> data,
                        std::optional<std::string> error, const std::string& id = "c", uint64_t generation = 1) {
  json::Value v = json::Object{};
  v.set("t", "assistance_result");
  v.set("command_id", id);
  v.set("connection_generation", generation);
  v.set("operation", std::move(op));
  v.set("authority_nonce", nonce);
  v.set("data", data ? *data : json::Value());
  if (error) v.set("error", *error);
  return v;
}

inline const std::string kStatus = R"({"t":"status","capabilities":{"assistance_v1":true}})";

struct AssistLink : ::testing::Test {
  TestClock clock;
  ScopedClock scoped{clock};
  quil::testing::TempDir dir;
  ServiceLink* link = nullptr;
  std::vector<std::thread> serving;
  WorkerEnd worker;
  uint64_t g = 0;

  AssistLink() {
    LinkOptions o;
    o.pipe = dir.path / "host.sock";
    o.log = [](std::string_view) {};
    link = &ServiceLink::create(std::move(o), LinkPurpose::assistance);
  }
  ~AssistLink() override {
    worker.s.shutdown();
    for (auto& t : serving) t.join();
  }
  // A new connection; with `status`, the worker's status is taken in.
  void connect(const std::optional<std::string>& status = kStatus) {
    ASSERT_TRUE(serve_pair(*link, worker, serving));
    g = *link->current_generation();
    EXPECT_EQ(worker.line(), R"({"t":"hello"})");
    if (!status) return;
    const std::string before_text = json::compact_text(link->status_view().snapshot.value_or(json::Value()));
    worker.send(*status);
    ASSERT_TRUE(quil::testing::eventually([&] {
      auto v = link->status_view();
      return v.generation == g && v.snapshot && json::compact_text(*v.snapshot) != before_text;
    }));
  }
  // The worker answers the line it read with the reply of `sent`'s own identifiers.
  void answer(const json::Value& sent, std::optional<json::Value> data, std::optional<std::string> error = {}) {
    std::string op = sent.find("t")->as_string().substr(std::string("assistance_").size());
    json::Value nonce;
    if (const json::Value* n = sent.find("authority_nonce")) nonce = *n;
    if (const json::Value* l = sent.find("lease")) nonce = *l->find("authority_nonce");
    worker.send(json::compact_text(reply_value(op, nonce, std::move(data), std::move(error),
                                               sent.find("command_id")->as_string(),
                                               sent.find("connection_generation")->as_u64())));
  }
  std::future<tl::expected<AssistanceReply, std::string>> call(AssistanceOp op,
                                                               std::optional<std::string> id = std::nullopt) {
    return std::async(std::launch::async, [this, op = std::move(op), id] {
      return assistance_service_call(*link, op, id);
    });
  }
  static bool ready(auto& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; }
};

}  // namespace quil::desktop
