// Two engines back to back: the offering side's worker and records, the pulling side's streams and
// save jobs, with a pump that carries records both ways on the engine clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "fx_harness.h"
#include "fx_state.h"

using namespace fxtest;

namespace {

std::string random_text(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct SaveResult {
  std::mutex m;
  std::condition_variable cv;
  int state = 0;
  bool done = false;
  std::string path;
  uint64_t total = 0;
  uint64_t bytes = 0;

  static void on_progress(void* arg, uint32_t, uint64_t done_bytes, uint64_t total, int32_t state, const char* path) {
    auto* r = static_cast<SaveResult*>(arg);
    std::lock_guard<std::mutex> g(r->m);
    r->bytes = done_bytes;
    r->total = total;
    if (state == 0) return;
    r->state = state;
    r->path = path ? path : "";
    r->done = true;
    r->cv.notify_all();
  }
  bool wait(int ms = 20'000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

class Pair : public ::testing::Test {
protected:
  Side host{true};
  Side viewer;
  std::atomic<bool> running{true};
  std::atomic<bool> pumping{true};
  std::mutex pump_m;  // held for each step: pause() returns once no step runs
  std::thread pump;

  void pause() {
    pumping = false;
    std::lock_guard<std::mutex> g(pump_m);
  }
  // Pauses the pump and waits until the host's worker has served every request it holds (the
  // worker clears its busy mark and waits under one hold of the lock).
  bool pause_until_host_idle() {
    pause();
    return eventually([&] {
      std::lock_guard<std::mutex> g(host.fx->lock);
      return host.fx->requests.empty() && !host.fx->trace.worker_busy;
    });
  }

  void SetUp() override {
    kvx::fx_link(host.fx, true);
    kvx::fx_link(viewer.fx, true);
    pump = std::thread([this] {
      while (running) {
        {
          std::lock_guard<std::mutex> g(pump_m);
          if (pumping) step();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
    });
  }
  void TearDown() override {
    running = false;
    pump.join();
  }
  void step() {
    const uint64_t now = clock_now_us();
    kvx::fx_pace(host.fx, 2000, now);
    kvx::fx_pace(viewer.fx, 2000, now);
    for (const Record& r : host.take()) deliver(viewer.fx, r.kind, r.body.data(), r.body.size(), now, 100);
    for (const Record& r : viewer.take()) deliver(host.fx, r.kind, r.body.data(), r.body.size(), now, 100);
    drain(host.fx, viewer.fx, now);
  }

  // Offers the specs on the host and lets the viewer take the announcement.
  uint32_t offer(std::vector<TransferItemSpec> specs, int checked = 0) {
    const uint32_t n = kvx::fx_set_local_items(host.fx, specs.data(), static_cast<int32_t>(specs.size()), checked);
    EXPECT_NE(n, 0u);
    std::vector<uint8_t> blob(512 * 1024);
    blob.resize(kvx::fx_build_offer(host.fx, n, 1, "", 0, 0, blob.data(), blob.size()));
    TransferOffer o{};
    std::vector<TransferOfferItem> items(4096);
    std::vector<char> names(blob.size() + 8208);
    EXPECT_EQ(kvx::fx_parse_offer(blob.data(), blob.size(), &o, items.data(), 4096, names.data(), names.size()), 0);
    EXPECT_EQ(kvx::fx_add_peer_offer(viewer.fx, &o), 1);
    return n;
  }
  static TransferItemSpec path_spec(uint32_t kind, const std::string& path) {
    TransferItemSpec s{};
    s.kind = kind;
    s.path = strdup(path.c_str());
    s.arg = const_cast<char*>(s.path);
    s.release = [](void* p) { std::free(p); };
    return s;
  }
  // Reads a whole item; the final result (0 or a negative code) in *end.
  std::string read_item(uint32_t offer_number, uint32_t item, int64_t* end, size_t stop_after = SIZE_MAX,
                        const std::function<void()>& at_stop = {}) {
    const int stream = kvx::fx_open_stream(viewer.fx, offer_number, item, 0);
    EXPECT_GT(stream, 0);
    std::string got;
    std::vector<uint8_t> buf(65'536);
    bool stopped = false;
    for (;;) {
      const int64_t r = kvx::fx_read(viewer.fx, stream, buf.data(), buf.size(), 10'000);
      if (r <= 0) {
        *end = r;
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(r));
      if (!stopped && got.size() >= stop_after) {
        stopped = true;
        if (at_stop) at_stop();
      }
    }
    kvx::fx_close_stream(viewer.fx, stream);
    return got;
  }
};

}  // namespace

TEST_F(Pair, StreamsAFileAndItsListing) {
  TempDir t;
  const std::string text = random_text(3'000'000, 1);
  write_file(t / "big.bin", text);
  const uint32_t n = offer({path_spec(0, t / "big.bin")});
  int64_t end = 1;
  const std::string listing = read_item(n, 0, &end);
  EXPECT_EQ(end, 0);
  kvx::ListingEntry e;
  size_t pos = 0;
  ASSERT_EQ(kvx::fx_next_listing_entry(reinterpret_cast<const uint8_t*>(listing.data()), listing.size(), &pos, &e), 1);
  EXPECT_STREQ(e.name, "big.bin");
  EXPECT_EQ(e.size, text.size());
  EXPECT_EQ(read_item(n, 1, &end), text);
  EXPECT_EQ(end, 0);
  EXPECT_TRUE(eventually([&] {
    uint64_t sent, received;
    double kbps;
    kvx::fx_totals(viewer.fx, &sent, &received, &kbps);
    return received == text.size() + listing.size();
  }));
  // The offering side reported what the peer took, at most every 250 ms, ending with all of it.
  ASSERT_TRUE(eventually([&] {
    const auto seen = host.progress_seen();
    return !seen.empty() && std::get<1>(seen.back()) == text.size();
  }));
  EXPECT_EQ(std::get<2>(host.progress_seen().back()), text.size());
}

TEST_F(Pair, AFileThatChangesEndsWithItChanged) {
  TempDir t;
  write_file(t / "a", random_text(8'000'000, 2));
  write_file(t / "b", "0123456789");
  write_file(t / "c", "abcdefghij");
  write_file(t / "other", "ABCDEFGHIJ");
  const uint32_t n = offer({path_spec(0, t / "a"), path_spec(0, t / "b"), path_spec(0, t / "c")});
  int64_t end = 1;
  read_item(n, 0, &end);  // the listing is built now
  // Truncated while it is read.
  const std::string got = read_item(n, 1, &end, 100'000, [&] { truncate((t / "a").c_str(), 200'000); });
  EXPECT_EQ(end, -kvx::kFxChanged);
  EXPECT_LT(got.size(), 8'000'000u);  // what was read before the cut may still come
  // The same size with another time.
  timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  utimensat(AT_FDCWD, (t / "b").c_str(), times, 0);
  read_item(n, 2, &end);
  EXPECT_EQ(end, -kvx::kFxChanged);
  // Swapped for a link to another file: never serves that file.
  unlink((t / "c").c_str());
  symlink((t / "other").c_str(), (t / "c").c_str());
  EXPECT_EQ(read_item(n, 3, &end), "");
  EXPECT_EQ(end, -kvx::kFxChanged);
  // Swapped for another plain file of the same size and time: also not the one listed.
  unlink((t / "c").c_str());
  write_file(t / "c", "abcdefghij");
  EXPECT_EQ(read_item(n, 3, &end), "");
  EXPECT_EQ(end, -kvx::kFxChanged);
}

TEST_F(Pair, NoReadingWhenActingAsThePersonFails) {
  TempDir t;
  write_file(t / "f", "secret");
  host.io_answer = -1;
  const uint32_t n = offer({path_spec(0, t / "f")});
  int64_t end = 1;
  EXPECT_EQ(read_item(n, 0, &end), "");
  EXPECT_EQ(end, -kvx::kFxNotRead);
  // Pieces asked again may still be on their way: the refused spell lasts until they are served.
  ASSERT_TRUE(pause_until_host_idle());
  {
    const std::vector<int> calls = host.io_seen();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), 0), 0);  // nothing to undo after a refusal
  }
  // Allowed again: a spell begins with 1 and ends with 0 once the queue is empty.
  host.io_answer = 0;
  pumping = true;
  EXPECT_EQ(read_item(n, 1, &end), "secret");
  ASSERT_TRUE(pause_until_host_idle());  // from here only the request below reaches the host
  EXPECT_TRUE(eventually([&] { return host.io_seen().back() == 0; }));
  // A request that comes after the spell ended (one asked again while the answer was on its way)
  // opens a spell of its own, again closed once the queue is empty.
  const size_t before = host.io_seen().size();
  std::vector<uint8_t> late;
  put32(late, n);
  put32(late, 1);
  put64(late, 0);
  put32(late, 65'536);
  deliver(host.fx, kvx::kFxRecRequest, late.data(), late.size(), clock_now_us());
  EXPECT_TRUE(eventually([&] { return host.io_seen().size() == before + 2; }));
  const std::vector<int> calls = host.io_seen();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before], 1);
  EXPECT_EQ(calls[before + 1], 0);
  pumping = true;
}

TEST_F(Pair, WithdrawingDropsWhatIsQueued) {
  pause();
  TransferItemSpec pic{};
  pic.kind = kvx::kFxItemPicture;
  pic.make_picture = [](void*, uint8_t** out, uint64_t* len) {
    *out = static_cast<uint8_t*>(std::calloc(500'000, 1));
    *len = 500'000;
    return 0;
  };
  const uint32_t n = offer({pic});
  std::vector<uint8_t> req;
  put32(req, n);
  put32(req, 1);
  put64(req, 0);
  put32(req, 500'000);
  deliver(host.fx, kvx::kFxRecRequest, req.data(), req.size(), clock_now_us());
  ASSERT_TRUE(eventually([&] { return kvx::fx_queued_bytes(host.fx) == 500'000; }));
  kvx::fx_cancel_offer(host.fx, n);
  EXPECT_EQ(kvx::fx_queued_bytes(host.fx), 0u);
  uint8_t room[1165];
  ASSERT_EQ(kvx::fx_next_record(host.fx, room, sizeof room), 12u);
  EXPECT_EQ(room[0], kvx::kFxRecItemEnd);
  EXPECT_EQ(room[11], kvx::kFxNoOffer);
  EXPECT_EQ(kvx::fx_next_record(host.fx, room, sizeof room), 0u);
  pumping = true;
}

TEST_F(Pair, StreamSlotsAndTheMask) {
  pause();
  const uint64_t now = clock_now_us();
  // Two streams on one item both receive; closing one sends no stop while the other lives.
  const int a = kvx::fx_open_stream(viewer.fx, 7, 1, 0);
  const int b = kvx::fx_open_stream(viewer.fx, 7, 1, 0);
  std::vector<uint8_t> data;
  put32(data, 7);
  put32(data, 1);
  put64(data, 0);
  data.push_back(0);
  data.insert(data.end(), {1, 2, 3});
  deliver(viewer.fx, kvx::kFxRecData, data.data(), data.size(), now);
  uint8_t buf[8];
  EXPECT_EQ(kvx::fx_read(viewer.fx, a, buf, sizeof buf, 0), 3);
  EXPECT_EQ(kvx::fx_read(viewer.fx, b, buf, sizeof buf, 0), 3);
  viewer.take();
  kvx::fx_close_stream(viewer.fx, a);
  kvx::fx_pace(viewer.fx, 2000, now + 1000);
  for (const Record& r : viewer.take()) EXPECT_NE(r.kind, kvx::kFxRecStop);
  kvx::fx_close_stream(viewer.fx, b);
  kvx::fx_pace(viewer.fx, 2000, now + 2000);
  int stops = 0;
  for (const Record& r : viewer.take()) stops += r.kind == kvx::kFxRecStop;
  EXPECT_EQ(stops, 1);

  // Sixteen slots: a seventeenth open fails.
  std::vector<int> open;
  for (int i = 0; i < 16; ++i) open.push_back(kvx::fx_open_stream(viewer.fx, 8, i + 1, 0));
  for (int s : open) EXPECT_GT(s, 0);
  EXPECT_EQ(kvx::fx_open_stream(viewer.fx, 8, 99, 0), kvx::kFxErrFailed);
  for (int s : open) kvx::fx_close_stream(viewer.fx, s);
  kvx::fx_pace(viewer.fx, 2000, now + 3000);

  // A reader gets -5 at once when the mask takes the kind away, even with bytes buffered.
  const int c = kvx::fx_open_stream(viewer.fx, 7, 2, 0);
  data[4] = 2;
  deliver(viewer.fx, kvx::kFxRecData, data.data(), data.size(), now);
  std::thread masker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kvx::fx_set_mask(viewer.fx, kvx::kFxBitPicture);
  });
  EXPECT_EQ(kvx::fx_read(viewer.fx, c, buf, 0, 5000), 0 - 0 + kvx::kFxErrNotAllowed);
  masker.join();
  EXPECT_EQ(kvx::fx_read(viewer.fx, c, buf, sizeof buf, 0), kvx::kFxErrNotAllowed);
  // The session's end: every stream ends.
  kvx::fx_set_mask(viewer.fx, kvx::kFxBitsAll);
  const int d = kvx::fx_open_stream(viewer.fx, 7, 3, 0);
  kvx::fx_link(viewer.fx, false);
  EXPECT_EQ(kvx::fx_read(viewer.fx, d, buf, sizeof buf, 0), kvx::kFxErrSession);
  EXPECT_EQ(kvx::fx_open_stream(viewer.fx, 7, 3, 0), kvx::kFxErrSession);
  kvx::fx_link(viewer.fx, true);
  pumping = true;
}

namespace {

struct SaveRun {
  SaveResult result;
  // Called once, from the save's thread, at its first report while copying; gets the save's key
  // (the caller may not have it yet).
  std::function<void(int32_t key)> on_copying;
  static void progress(void* arg, uint32_t key, uint64_t done, uint64_t total, int32_t state, const char* path) {
    auto* run = static_cast<SaveRun*>(arg);
    if (state == 0 && run->on_copying) {
      auto f = std::move(run->on_copying);
      run->on_copying = nullptr;
      f(static_cast<int32_t>(key));
    }
    SaveResult::on_progress(&run->result, key, done, total, state, path);
  }
};

std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  std::vector<std::string> names;
  kvx::fx_list_dir(dir, &names);
  for (const std::string& n : names) {
    out.push_back(n);
    struct stat st {};
    if (lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      for (const std::string& c : files_under(dir + "/" + n)) out.push_back(n + "/" + c);
  }
  return out;
}

}  // namespace

TEST_F(Pair, SavesFoldersAndFilesUnderFreeNames) {
  TempDir src, dst;
  mkdir((src / "docs").c_str(), 0755);
  mkdir((src / "docs/sub").c_str(), 0755);
  mkdir((src / "docs/empty").c_str(), 0755);
  std::map<std::string, std::string> texts;
  for (int i = 0; i < 12; ++i) texts["docs/s" + std::to_string(i)] = random_text(i * 5000, 10 + i);
  texts["docs/sub/big"] = random_text(1'500'000, 3);
  texts["docs/con.txt"] = "device name";
  texts["top.bin"] = random_text(700'000, 4);
  for (auto& [name, text] : texts) write_file(src / name, text);
  timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 250'000'000}};
  utimensat(AT_FDCWD, (src / "top.bin").c_str(), times, 0);
  write_file(dst / "top.bin", "already here");
  mkdir((dst / "docs").c_str(), 0755);

  TransferItemSpec picture{};
  picture.kind = kvx::kFxItemPicture;
  picture.make_picture = [](void*, uint8_t** out, uint64_t* len) {
    *out = static_cast<uint8_t*>(std::malloc(5));
    std::memcpy(*out, "IMAGE", 5);
    *len = 5;
    return 0;
  };
  texts["picture.png"] = "IMAGE";
  const uint32_t n = offer({path_spec(1, src / "docs"), path_spec(0, src / "top.bin"), picture});
  SaveRun run;
  const int key = kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &run);
  ASSERT_GT(key, 0);
  ASSERT_TRUE(run.result.wait());
  EXPECT_EQ(run.result.state, 1);
  EXPECT_EQ(run.result.path, dst / "docs (2)");
  uint64_t total = 0;
  for (auto& [name, text] : texts) total += text.size();
  EXPECT_EQ(run.result.total, total);
  EXPECT_EQ(run.result.bytes, total);
  for (auto& [name, text] : texts) {
    const std::string saved = name == "top.bin" || name == "picture.png"
                                  ? (name == "top.bin" ? "top (2).bin" : name)
                              : name == "docs/con.txt"         ? "docs (2)/_on.txt"
                                                               : "docs (2)" + name.substr(4);
    EXPECT_EQ(read_file(dst / saved), text) << saved;
  }
  EXPECT_EQ(read_file(dst / "top.bin"), "already here");
  struct stat st {};
  ASSERT_EQ(stat((dst / "top (2).bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
  for (const std::string& f : files_under(dst.path)) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
  EXPECT_EQ(access((dst / "docs (2)/empty").c_str(), F_OK), 0);
}

// Names stored decomposed on the offering side ("e" and a combining accent) are saved in form C, as
// names typed here are; a folder and what it holds keep agreeing on its name.
TEST_F(Pair, ReceivedNamesAreSavedInFormC) {
  TempDir src, dst;
  mkdir((src / "Cafe\u0301").c_str(), 0755);
  write_file(src / "Cafe\u0301/Re\u0301sume\u0301.txt", "menu");
  write_file(src / "Cre\u0300me.txt", "top");
  const uint32_t n = offer({path_spec(1, src / "Cafe\u0301"), path_spec(0, src / "Cre\u0300me.txt")});
  SaveRun run;
  ASSERT_GT(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &run), 0);
  ASSERT_TRUE(run.result.wait());
  EXPECT_EQ(run.result.state, 1);
  EXPECT_EQ(run.result.path, dst / "Caf\u00e9");
  EXPECT_EQ(files_under(dst.path),
            (std::vector<std::string>{"Caf\u00e9", "Caf\u00e9/R\u00e9sum\u00e9.txt", "Cr\u00e8me.txt"}));
  EXPECT_EQ(read_file(dst / "Caf\u00e9/R\u00e9sum\u00e9.txt"), "menu");
}

TEST_F(Pair, TheFinalReportNamesThePathActuallyUsed) {
  TempDir src, dst;
  write_file(src / "f.txt", random_text(300'000, 5));
  const uint32_t n = offer({path_spec(0, src / "f.txt")});
  SaveRun run;
  run.on_copying = [&](int32_t) { write_file(dst / "f.txt", "taken meanwhile"); };
  ASSERT_GT(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &run), 0);
  ASSERT_TRUE(run.result.wait());
  EXPECT_EQ(run.result.state, 1);
  EXPECT_EQ(run.result.path, dst / "f (2).txt");
  EXPECT_EQ(read_file(dst / "f.txt"), "taken meanwhile");
  EXPECT_EQ(read_file(dst / "f (2).txt"), read_file(src / "f.txt"));
}

TEST_F(Pair, CancelTruncationAndTheMaskEndASave) {
  TempDir src;
  write_file(src / "big", random_text(6'000'000, 6));
  struct Case {
    const char* what;
    std::function<void(int key)> act;
    int result;
  };
  const Case cases[] = {
      {"cancelled", [&](int k) { kvx::fx_cancel_save(viewer.fx, k); }, kvx::kFxErrCancelled},
      {"truncated", [&](int) { truncate((src / "big").c_str(), 1000); }, -kvx::kFxChanged},
      {"files taken away", [&](int) { kvx::fx_set_mask(viewer.fx, kvx::kFxBitPicture); }, kvx::kFxErrNotAllowed},
  };
  for (const Case& c : cases) {
    write_file(src / "big", random_text(6'000'000, 6));
    kvx::fx_set_mask(viewer.fx, kvx::kFxBitsAll);
    TempDir dst;
    const uint32_t n = offer({path_spec(0, src / "big")});
    SaveRun run;
    run.on_copying = [&](int32_t key) { c.act(key); };
    const int key = kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &run);
    ASSERT_GT(key, 0) << c.what;
    ASSERT_TRUE(run.result.wait()) << c.what;
    EXPECT_EQ(run.result.state, c.result) << c.what;
    EXPECT_TRUE(files_under(dst.path).empty()) << c.what;  // no ".part" left, nothing half-saved
  }
  kvx::fx_set_mask(viewer.fx, kvx::kFxBitsAll);
}

// A scripted peer that lists one file "f" of 10 bytes as offer 42 and answers each request for it
// with what `reply` makes of the asked range (offset, bytes, last flag); the save's result comes back.
struct Reply {
  uint64_t offset;
  std::vector<uint8_t> bytes;
  bool last;
};
struct ScriptedSave {
  SaveResult result;
  uint64_t furthest_ask = 0;  // the end of the furthest range asked of the file
};

void run_scripted_save(kvx::FxEngine* fx, Side& side, const std::string& folder,
                       const std::function<Reply(uint64_t start, uint32_t length)>& reply, ScriptedSave& run) {
  TransferOfferItem item{0, 10, "f"};
  TransferOffer o{42, 1, 0, 0, "", 1, &item};
  ASSERT_EQ(kvx::fx_add_peer_offer(fx, &o), 1);
  std::vector<uint8_t> listing;
  put32(listing, 1);
  listing.push_back(0);
  put64(listing, 10);
  put64(listing, 0);
  listing.insert(listing.end(), {1, 0, 'f'});
  ASSERT_GT(kvx::fx_start_save(fx, 42, folder.c_str(), SaveResult::on_progress, &run.result), 0);
  const auto send = [&](uint32_t item_number, const Reply& r) {
    std::vector<uint8_t> d;
    put32(d, 42);
    put32(d, item_number);
    put64(d, r.offset);
    d.push_back(r.last ? 1 : 0);
    d.insert(d.end(), r.bytes.begin(), r.bytes.end());
    deliver(fx, kvx::kFxRecData, d.data(), d.size(), clock_now_us());
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!run.result.done && std::chrono::steady_clock::now() < end) {
    kvx::fx_pace(fx, 2000, clock_now_us());
    for (const Record& r : side.take()) {
      if (r.kind != kvx::kFxRecRequest) continue;
      const uint32_t n = get32(r.body.data() + 4);
      const uint64_t start = get64(r.body.data() + 8);
      const uint32_t length = get32(r.body.data() + 16);
      if (n == 0) {
        send(0, {0, listing, true});
      } else {
        run.furthest_ask = std::max(run.furthest_ask, start + length);
        send(n, reply(start, length));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A peer whose file does not match its listing of 10 bytes. Shorter fails and keeps nothing; the save
// never asks past the listed size, keeps exactly it when the peer never flags the end, and fails and
// keeps nothing when the peer sends more than it listed.
TEST_F(Pair, ASavedFileIsExactlyItsListedSize) {
  pause();
  const std::vector<uint8_t> ten{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  struct Case {
    const char* what;
    std::function<Reply(uint64_t, uint32_t)> reply;
    int state;
    bool kept;
  };
  const Case cases[] = {
      {"five bytes, flagged last", [](uint64_t, uint32_t) { return Reply{0, {'1', '2', '3', '4', '5'}, true}; },
       kvx::kFxErrFailed, false},
      {"what is asked, never flagged",
       [&](uint64_t start, uint32_t length) {
         std::vector<uint8_t> b(length);
         for (uint32_t i = 0; i < length; ++i) b[i] = start + i < 10 ? ten[start + i] : 'x';
         return Reply{start, b, false};
       },
       1, true},
      {"64 KiB for every ask, never flagged",
       [](uint64_t start, uint32_t) { return Reply{start, std::vector<uint8_t>(65'536, 'x'), false}; },
       kvx::kFxErrFailed, false},
      {"eleven bytes, flagged last",
       [&](uint64_t, uint32_t) {
         std::vector<uint8_t> b = ten;
         b.push_back('!');
         return Reply{0, b, true};
       },
       kvx::kFxErrFailed, false},
  };
  for (const Case& c : cases) {
    TempDir dst;
    ScriptedSave run;
    run_scripted_save(viewer.fx, viewer, dst.path, c.reply, run);
    ASSERT_TRUE(run.result.wait(1000)) << c.what;
    EXPECT_EQ(run.result.state, c.state) << c.what;
    EXPECT_LE(run.furthest_ask, 10u) << c.what;
    EXPECT_LE(run.result.bytes, 10u) << c.what;
    if (c.kept)
      EXPECT_EQ(read_file(dst / "f"), "0123456789") << c.what;
    else
      EXPECT_TRUE(files_under(dst.path).empty()) << c.what;
  }
  pumping = true;
}

// Every level of a nested entry is opened from the one above without following links: a folder of
// the save swapped for a link meanwhile ends the save, and nothing is written where the link points.
TEST_F(Pair, ASaveNeverWritesThroughAFolderSwappedForALink) {
  TempDir src, dst, elsewhere;
  mkdir((src / "docs").c_str(), 0755);
  mkdir((src / "docs/sub").c_str(), 0755);
  write_file(src / "docs/sub/a-big", random_text(3'000'000, 8));
  write_file(src / "docs/sub/b-after", "after");
  const uint32_t n = offer({path_spec(1, src / "docs")});
  SaveRun run;
  // While the first file is copied, its folder moves elsewhere and a link to it takes its place.
  run.on_copying = [&](int32_t) {
    ASSERT_EQ(rename((dst / "docs/sub").c_str(), (elsewhere / "real").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere / "real").c_str(), (dst / "docs/sub").c_str()), 0);
  };
  ASSERT_GT(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &run), 0);
  ASSERT_TRUE(run.result.wait());
  EXPECT_EQ(run.result.state, kvx::kFxErrWrite);
  // The file under way finishes in the folder it was begun in; nothing more goes through the link.
  EXPECT_EQ(read_file(elsewhere / "real/a-big"), read_file(src / "docs/sub/a-big"));
  EXPECT_EQ(files_under(elsewhere / "real"), std::vector<std::string>{"a-big"});
}

TEST_F(Pair, FiveSavesAtOnceAndBadStarts) {
  TempDir src, dst;
  write_file(src / "big", random_text(4'000'000, 7));
  const uint32_t n = offer({path_spec(0, src / "big")});
  SaveRun runs[4];
  for (SaveRun& r : runs) EXPECT_GT(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), SaveRun::progress, &r), 0);
  EXPECT_EQ(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), nullptr, nullptr), kvx::kFxErrFailed);
  for (SaveRun& r : runs) {
    ASSERT_TRUE(r.result.wait());
    EXPECT_EQ(r.result.state, 1);
  }
  EXPECT_EQ(files_under(dst.path).size(), 4u);  // big, big (2), big (3), big (4)
  kvx::fx_link(viewer.fx, false);
  EXPECT_EQ(kvx::fx_start_save(viewer.fx, n, dst.path.c_str(), nullptr, nullptr), kvx::kFxErrSession);
  kvx::fx_link(viewer.fx, true);
}
