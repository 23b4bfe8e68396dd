// The request window's publication: revisions, what reaches the page, updates of the same request,
// release and the page's present call, without a window.
#include <gtest/gtest.h>

#include "quil/desktop/incoming_window/incoming_window.h"

using namespace quil::desktop;
namespace json = quil::json;

namespace {

json::Value input(std::string_view req, json::Value extra = json::Object{}) {
  json::Value request = json::Object{};
  request.set("req", std::string(req));
  request.set("viewer_name", "Ada");
  request.set("awaiting_show", true);
  request.set("secret_note", "not for the window");
  for (const auto& [k, v] : extra.as_object()) request.set(k, v);
  json::Value in = json::Object{};
  in.set("request", std::move(request));
  return in;
}

IncomingWindow window_without_shell(std::vector<std::string>* log = nullptr) {
  PrivateWindowEnv env;
  env.log = [log](std::string_view, std::string_view text) {
    if (log) log->emplace_back(text);
  };
  return IncomingWindow(env, [] { return std::string(); }, [] { return uint64_t{1000}; }, nullptr);
}

}  // namespace

TEST(IncomingRevision, OnlyThePlainDecimalTextIsARevision) {
  struct Case {
    const char* text;
    std::optional<uint64_t> value;
  };
  for (const Case& c : {Case{"1", 1}, Case{"18446744073709551615", UINT64_MAX}, Case{"0", 0}, Case{"+3", {}},
                        Case{"03", {}}, Case{"", {}}, Case{"-1", {}}, Case{"18446744073709551616", {}},
                        Case{"3 ", {}}, Case{"+", {}}})
    EXPECT_EQ(incoming_revision_read(c.text), c.value) << '"' << c.text << '"';
}

TEST(IncomingRevision, PresentRefusesBadTextsAndRevisionsThatAreNotCurrent) {
  auto w = window_without_shell();
  ASSERT_TRUE(w.publish(input("r-1")));
  for (const char* bad : {"+1", "01", "", "18446744073709551616"})
    EXPECT_EQ(w.present("incoming", bad).error(), "invalid incoming revision") << bad;
  EXPECT_EQ(w.present("incoming", "0").error(), "request-gone");
  EXPECT_EQ(w.present("incoming", "2").error(), "request-gone");
  EXPECT_EQ(w.present("main", "1").error(), "not the incoming window");
  EXPECT_EQ(w.ready("pill").error(), "not the incoming window");
}

TEST(IncomingPublication, ThePageGetsTheListedKeysTheRevisionAndTheTimes) {
  auto w = window_without_shell();
  EXPECT_TRUE(w.ready("incoming")->is_null()) << "nothing published yet";
  json::Value extra = json::Object{};
  extra.set("queue_size", uint64_t{6});
  extra.set("deadline_at", uint64_t{9000});
  auto p = w.publish(input("r-1", extra));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key.revision, 1u);
  EXPECT_EQ(p->key.queued, 3u) << "queue_size 6 gives 5, capped at 3";
  EXPECT_EQ(p->key.received_at, 1000u) << "none given: the wall clock";
  const json::Value ready = *w.ready("incoming");
  EXPECT_EQ(json::compact_text(ready),
            R"({"deadline_at":9000,"queued":3,"received_at":1000,"request":{"awaiting_show":true,"deadline_at":9000,)"
            R"("queue_size":6,"received_at":1000,"req":"r-1","viewer_name":"Ada","window_revision":"1"},)"
            R"("rotating":false,"window_revision":"1"})");

  // An update of the same request: a new revision, the first times kept, the earlier revision gone.
  json::Value later = json::Object{};
  later.set("received_at", uint64_t{5000});
  later.set("queue_size", uint64_t{0});
  auto q = w.publish(input("r-1", later));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->key.revision, 2u);
  EXPECT_EQ(q->key.received_at, 1000u);
  EXPECT_EQ(q->key.deadline_at, 9000u);
  EXPECT_EQ(q->key.queued, 0u);
  EXPECT_EQ(w.present("incoming", "1").error(), "request-gone");
  EXPECT_FALSE(w.is_presented("r-1", "1"));
  EXPECT_TRUE(w.is_presented("r-1", "2"));
  EXPECT_FALSE(w.is_presented("r-1", "+2"));
}

TEST(IncomingPublication, RefusedInputsAndReleases) {
  std::vector<std::string> log;
  auto w = window_without_shell(&log);
  json::Value no_request = json::Object{};
  EXPECT_FALSE(w.publish(no_request));
  EXPECT_FALSE(w.publish(input("")));
  EXPECT_FALSE(w.publish(input(std::string(513, 'x'))));
  EXPECT_TRUE(w.publish(input(std::string(512, 'x'))));
  // The record handed back unchanged when refused; with the revision when published.
  json::Value bad = json::Object{};
  bad.set("req", uint64_t{7});
  EXPECT_EQ(w.payload_from_request(bad), bad);
  json::Value rec = json::Object{};
  rec.set("req", "r-2");
  rec.set("extra", 1);
  const json::Value shown = w.payload_from_request(rec);
  EXPECT_EQ(shown.find("window_revision")->as_string(), "2");
  EXPECT_EQ(shown.find("extra"), nullptr);

  // A release of a request that does not own the window changes nothing.
  w.release("r-other");
  EXPECT_TRUE(w.is_presented("r-2", "2"));
  EXPECT_TRUE(log.empty());
  w.release("r-2");
  EXPECT_FALSE(w.is_presented("r-2", "2"));
  EXPECT_TRUE(w.ready("incoming")->is_null());
  EXPECT_EQ(log, std::vector<std::string>{"the request window clear could not be scheduled: the app is closing"});
}
