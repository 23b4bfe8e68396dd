// Input and gamepad records: the viewer's queue and its batch bytes, merging and repeats, and the
// host's exactly-once reading with its gamepad merge.
#include <gtest/gtest.h>

#include "input.h"
#include "pair.h"

using namespace kvxtest;

// PadState is a plain record of the public interface; gtest compares it through this.
static bool operator==(const PadState& a, const PadState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

namespace {

InputEvent key(int code, int pressed) { return InputEvent{.kind = 3, .pressed = pressed, .key = code}; }
InputEvent move(int dx, int dy) { return InputEvent{.kind = 5, .dx = dx, .dy = dy}; }
InputEvent pointer(int x, int y) { return InputEvent{.kind = 0, .x = x, .y = y}; }
PadState pad(uint16_t buttons, uint8_t lt = 0, uint8_t rt = 0, int16_t lx = 0) {
  return PadState{.buttons = buttons, .left_trigger = lt, .right_trigger = rt, .left_x = lx};
}

class ViewerInput : public SoloSession<2> {
protected:
  TestEndpoint& viewer = ep;

  void SetUp() override {
    SoloSession::SetUp();
    viewer.ep->s.rtt.srtt = 10'000;  // repeats after 1.2 x 10 + 3 = 15 ms
    take_records(kvx::kRecControl);
  }
  std::vector<Bytes> batches() { return take_records(kvx::kRecInput); }
  void tick(uint64_t advance_us) {
    clock.advance_us(advance_us);
    auto l = viewer.lock();
    kvx::input_tick(viewer.ep, clock_now_us());
  }
  void from_host(const Bytes& records) { from_peer(records); }
  void ack(uint32_t next) {
    Bytes b(4);
    kvx::put_u32(b.data(), next);
    from_host(record(kvx::kRecInputAck, b));
  }
};

TEST_F(ViewerInput, BatchBytesOfEachKind) {
  InputEvent click{};
  click.kind = 1;
  click.button = 2;
  click.pressed = 1;
  click.x = 300;
  click.y = 0x1234;
  sess_queue_input(viewer.ep, &click);
  auto b = batches();  // forced at once
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (Bytes{0, 0, 0, 0, 1, 1, 2, 1, 0x2c, 0x01, 0x34, 0x12, 1, 0x2c, 0x01, 0x34, 0x12}));

  InputEvent wheel{};
  wheel.kind = 2;
  wheel.dx = -120;
  wheel.dy = 40'000;  // beyond 16 bits: held at the limit
  wheel.x = wheel.y = 0xFFFF;
  InputEvent text{};
  text.kind = 4;
  text.character = 0x1F600;
  ack(1);
  clock.advance_ms(5);
  sess_queue_input(viewer.ep, &wheel);
  InputEvent k = key(0x41, 0);
  sess_queue_input(viewer.ep, &k);
  sess_queue_input(viewer.ep, &text);
  b = batches();
  ASSERT_EQ(b.size(), 3u);  // every discrete event forces its batch
  EXPECT_EQ(b[2], (Bytes{1, 0, 0, 0, 3,                                      // from 1, three events
                         2, 0x88, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff, 0xff,  // wheel, no position
                         3, 0x41, 0, 0,                                      // key up
                         4, 0x00, 0xf6, 0x01, 0x00,                          // text character
                         1, 0x2c, 0x01, 0x34, 0x12}));  // the click's position is still fresh
  EXPECT_EQ(sess_input_next_seq(viewer.ep), 4u);
  EXPECT_EQ(sess_input_unacked_seq(viewer.ep), 1u);
  ack(4);
  EXPECT_EQ(sess_input_unacked_seq(viewer.ep), 4u);
  EXPECT_EQ(sess_input_space(viewer.ep), 64);

  // Kinds no host reads never enter the queue.
  InputEvent odd{};
  odd.kind = 6;
  sess_queue_input(viewer.ep, &odd);
  odd.kind = 9;
  sess_queue_input(viewer.ep, &odd);
  EXPECT_EQ(sess_input_next_seq(viewer.ep), 4u);
}

TEST_F(ViewerInput, RelativeMovesMergeWithinLimits) {
  InputEvent k = key(0x20, 1);
  sess_queue_input(viewer.ep, &k);  // a batch now: the next one waits 4 ms
  batches();
  for (int i = 0; i < 3; ++i) {
    InputEvent m = move(10, 0);
    sess_queue_input(viewer.ep, &m);
  }
  EXPECT_TRUE(batches().empty());
  tick(4'000);
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  // The key (not yet acknowledged) and one move of (30, 0).
  EXPECT_EQ(b[0], (Bytes{0, 0, 0, 0, 2, 3, 0x20, 0, 1, 5, 30, 0, 0, 0, 0}));

  ack(2);
  tick(5'000);
  InputEvent a = move(30'000, 0), c = move(5'000, -7);
  sess_queue_input(viewer.ep, &a);  // 5 ms after the last batch: it goes at once
  batches();
  sess_queue_input(viewer.ep, &k);
  sess_queue_input(viewer.ep, &c);
  sess_queue_input(viewer.ep, &a);  // 5,000 + 30,000 would pass 32,767: a new event
  EXPECT_EQ(sess_input_next_seq(viewer.ep), 6u);
}

TEST_F(ViewerInput, RepeatsUntilAcknowledgedAndAFullQueueKeepsTheFirst64) {
  for (int i = 0; i < 3; ++i) {
    InputEvent k = key(i, 1);
    sess_queue_input(viewer.ep, &k);
  }
  batches();
  tick(15'000);
  EXPECT_TRUE(batches().empty());  // a repeat needs more than 1.2 srtt + 3 ms
  tick(1);
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0][4], 3);
  for (int i = 3; i < 70; ++i) {
    InputEvent k = key(i, 1);
    sess_queue_input(viewer.ep, &k);
  }
  EXPECT_EQ(sess_input_space(viewer.ep), 0);
  EXPECT_EQ(sess_input_next_seq(viewer.ep), 64u);
  b = batches();
  ASSERT_FALSE(b.empty());
  b = {b.back()};
  EXPECT_EQ(b[0][4], 40);  // at most 40 events per batch, oldest first
  EXPECT_EQ(kvx::get_u32(b[0].data()), 0u);
  EXPECT_EQ(b[0].size(), 5u + 40 * 4 + 1);
  ack(50);
  EXPECT_EQ(sess_input_space(viewer.ep), 50);
  EXPECT_EQ(sess_input_unacked_seq(viewer.ep), 50u);
  ack(30);  // an older acknowledgement changes nothing
  EXPECT_EQ(sess_input_unacked_seq(viewer.ep), 50u);
}

TEST_F(ViewerInput, PointerReportsCostNoQueueEntries) {
  InputEvent p = pointer(10, 20);
  sess_queue_input(viewer.ep, &p);
  auto b = batches();  // the first report is due at once
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (Bytes{0, 0, 0, 0, 0, 1, 10, 0, 20, 0}));
  p = pointer(11, 21);
  sess_queue_input(viewer.ep, &p);
  p = pointer(12, 22);
  sess_queue_input(viewer.ep, &p);
  EXPECT_TRUE(batches().empty());  // within 4 ms of the last
  tick(4'000);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], (Bytes{0, 0, 0, 0, 0, 1, 12, 0, 22, 0}));  // only the latest position
  EXPECT_EQ(sess_input_space(viewer.ep), 64);
  tick(100'000);
  EXPECT_TRUE(batches().empty());  // nothing new: nothing sent
  InputEvent m = move(1, 1);
  sess_queue_input(viewer.ep, &m);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].back(), 0);  // relative motion forgets the absolute position
}

TEST_F(ViewerInput, PadsOnlyForAHostThatTakesThem) {
  PadState a = pad(0x1000, 0, 200);
  sess_queue_pad(viewer.ep, &a);
  EXPECT_TRUE(batches().empty());
  from_host(record(kvx::kRecControl, control_body("pad", "xinput")));
  ASSERT_EQ(viewer.rec.controls.size(), 1u);  // passed on to the app as well
  EXPECT_EQ(viewer.rec.controls[0].first, "pad");

  sess_queue_pad(viewer.ep, &a);
  auto b = batches();
  ASSERT_EQ(b.size(), 1u);
  // One button event (buttons, triggers, report 1), no pointer, and the pad block of report 1.
  EXPECT_EQ(b[0], (Bytes{0, 0, 0, 0, 1, 6, 0x00, 0x10, 0, 200, 1, 0, 0,  //
                         1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 200}));
  PadState stick = pad(0x1000, 0, 200, 5000);
  tick(1'000);
  sess_queue_pad(viewer.ep, &stick);  // sticks only: no event, the block waits 4 ms
  EXPECT_TRUE(batches().empty());
  tick(3'000);
  b = batches();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0][4], 1);  // the unacknowledged button event rides along
  EXPECT_EQ(kvx::get_u16(b[0].data() + b[0].size() - 12), 2u);  // report 2
  EXPECT_EQ(static_cast<int16_t>(kvx::get_u16(b[0].data() + b[0].size() - 10)), 5000);
  PadState zero{};
  sess_queue_pad(viewer.ep, &zero);
  ack(2);  // both button events arrived
  batches();
  tick(50'000);
  EXPECT_EQ(batches().size(), 1u);  // neutral, but for 250 ms the block is still repeated
  tick(250'000);
  b = batches();
  EXPECT_TRUE(b.empty());
  from_host(record(kvx::kRecControl, control_body("pad", "none")));
  sess_queue_pad(viewer.ep, &a);
  EXPECT_TRUE(batches().empty());
}

// The host reading batches that the test writes.
class HostInput : public SoloSession<1> {
protected:
  TestEndpoint& host = ep;

  void batch(uint64_t pn, const Bytes& body) { from_peer_numbered(pn, record(kvx::kRecInput, body)); }
  std::vector<uint32_t> acks() {
    std::vector<uint32_t> out;
    for (auto& b : take_records(kvx::kRecInputAck)) out.push_back(kvx::get_u32(b.data()));
    return out;
  }
  void tick(uint64_t advance_us) {
    clock.advance_us(advance_us);
    auto l = host.lock();
    kvx::pad_tick(host.ep, clock_now_us());
  }
};

Bytes keys_batch(uint32_t first, std::initializer_list<int> codes, const Bytes& tail = {0}) {
  Bytes b(5);
  kvx::put_u32(b.data(), first);
  b[4] = static_cast<uint8_t>(codes.size());
  for (int c : codes) b.insert(b.end(), {3, static_cast<uint8_t>(c), 0, 1});
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

std::vector<int> key_codes(const std::vector<InputEvent>& in) {
  std::vector<int> out;
  for (const InputEvent& e : in)
    if (e.kind == 3) out.push_back(e.key);
  return out;
}

TEST_F(HostInput, EventsAreTakenOnceAndInOrder) {
  batch(1, keys_batch(5, {105, 106}));  // expects 0: a gap that a repeat fills
  EXPECT_TRUE(host.rec.inputs.empty());
  EXPECT_EQ(acks(), std::vector<uint32_t>{0});
  batch(2, keys_batch(0, {100, 101, 102}));
  batch(3, keys_batch(0, {100, 101, 102, 103, 104, 105, 106}));
  batch(4, keys_batch(3, {103, 104, 105, 106}));
  EXPECT_EQ(key_codes(host.rec.inputs), (std::vector<int>{100, 101, 102, 103, 104, 105, 106}));
  EXPECT_EQ(acks(), (std::vector<uint32_t>{3, 7, 7}));
  batch(5, keys_batch(7, {}, {0}));  // no events: no acknowledgement
  EXPECT_TRUE(acks().empty());
}

TEST_F(HostInput, UnknownKindStopsTheBatchAndOlderPointersAreNotReplayed) {
  Bytes b = keys_batch(0, {50});
  b.pop_back();
  b[4] = 3;
  b.insert(b.end(), {9, 1, 2, 3, 4});  // a kind no viewer sends, then nothing readable
  b.insert(b.end(), {1, 10, 0, 10, 0});
  batch(1, b);
  EXPECT_EQ(key_codes(host.rec.inputs), std::vector<int>{50});
  EXPECT_EQ(host.rec.inputs.size(), 1u);  // the pointer block after it is not read

  batch(9, keys_batch(1, {}, {1, 200, 0, 100, 0}));
  batch(8, keys_batch(1, {}, {1, 1, 0, 1, 0}));  // an older packet's position
  ASSERT_EQ(host.rec.inputs.size(), 2u);
  EXPECT_EQ(host.rec.inputs[1].kind, 0);
  EXPECT_EQ(host.rec.inputs[1].x, 200);
  EXPECT_EQ(host.rec.inputs[1].y, 100);
  batch(10, keys_batch(1, {}, {1, 200, 0, 100, 0}));  // the same position: nothing new
  EXPECT_EQ(host.rec.inputs.size(), 2u);
  // A relative move without a position also makes its packet the newest one applied.
  Bytes rel{1, 0, 0, 0, 1, 5, 3, 0, 0, 0, 0};
  batch(12, rel);
  batch(11, keys_batch(2, {}, {1, 5, 0, 5, 0}));
  ASSERT_EQ(host.rec.inputs.size(), 3u);
  EXPECT_EQ(host.rec.inputs[2].kind, 5);
  EXPECT_EQ(host.rec.inputs[2].dx, 3);
}

TEST_F(HostInput, InputTakesBackTheIdleWarning) {
  {
    auto l = host.lock();
    host.ep->conn.idle_warned = 1;
    kvx::queue_clear(host.ep->queues[kvx::kQueueUrgent]);
  }
  clock.advance_ms(10);
  batch(1, keys_batch(0, {1}));
  EXPECT_EQ(host.ep->conn.idle_warned, 0);
  EXPECT_EQ(host.ep->conn.last_input, clock_now_us());
  auto controls = take_records(kvx::kRecControl);
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0], control_body("idle", "0"));
}

Bytes pad_batch(uint32_t first, std::vector<PadState> events, uint16_t first_report, const PadState* block,
                uint16_t block_report) {
  Bytes b(5);
  kvx::put_u32(b.data(), first);
  b[4] = static_cast<uint8_t>(events.size());
  uint16_t report = first_report;
  for (const PadState& p : events) {
    b.insert(b.end(), {6, static_cast<uint8_t>(p.buttons), static_cast<uint8_t>(p.buttons >> 8), p.left_trigger,
                       p.right_trigger, static_cast<uint8_t>(report), static_cast<uint8_t>(report >> 8)});
    ++report;
  }
  b.push_back(0);
  if (block) {
    Bytes blk(13);
    blk[0] = 1;
    kvx::put_u16(blk.data() + 1, block_report);
    kvx::put_u16(blk.data() + 3, static_cast<uint16_t>(block->left_x));
    kvx::put_u16(blk.data() + 5, static_cast<uint16_t>(block->left_y));
    kvx::put_u16(blk.data() + 7, static_cast<uint16_t>(block->right_x));
    kvx::put_u16(blk.data() + 9, static_cast<uint16_t>(block->right_y));
    blk[11] = block->left_trigger;
    blk[12] = block->right_trigger;
    b.insert(b.end(), blk.begin(), blk.end());
  }
  return b;
}

TEST_F(HostInput, ShortPressesAreHeldFor40ms) {
  // Pressed and released within 10 ms, both in one batch.
  batch(1, pad_batch(0, {pad(0x0001), pad(0)}, 1, nullptr, 0));
  ASSERT_EQ(host.rec.pads.size(), 1u);
  EXPECT_EQ(host.rec.pads[0].buttons, 0x0001);
  tick(40'000);
  EXPECT_EQ(host.rec.pads.size(), 1u);  // still held at 40 ms
  tick(1);
  ASSERT_EQ(host.rec.pads.size(), 2u);
  EXPECT_EQ(host.rec.pads[1].buttons, 0);
}

TEST_F(HostInput, TriggerLatchesAndSilentSticks) {
  PadState up = pad(0, 200, 20, 9000);
  batch(1, pad_batch(0, {}, 0, &up, 1));
  PadState down = pad(0, 0, 20, 9000);
  batch(2, pad_batch(0, {}, 0, &down, 2));
  ASSERT_EQ(host.rec.pads.size(), 1u);  // 0 -> 200 -> 0 within 40 ms: held at 200
  EXPECT_EQ(host.rec.pads[0], up);  // the right trigger at 20 was never latched
  tick(40'001);
  ASSERT_EQ(host.rec.pads.size(), 2u);
  EXPECT_EQ(host.rec.pads[1], down);
  batch(3, pad_batch(0, {}, 0, &up, 2));  // a repeated report only keeps the pad alive
  EXPECT_EQ(host.rec.pads.size(), 2u);
  tick(299'999);
  EXPECT_EQ(host.rec.pads.size(), 2u);
  tick(1);  // 300 ms without a block: the sticks fall back to the middle
  ASSERT_EQ(host.rec.pads.size(), 3u);
  EXPECT_EQ(host.rec.pads[2], pad(0, 0, 20));
}

TEST_F(HostInput, ClosingWithAPadHeldReleasesIt) {
  batch(1, pad_batch(0, {pad(0x0010)}, 1, nullptr, 0));
  ASSERT_EQ(host.rec.pads.size(), 1u);
  sess_end(host.ep);
  ASSERT_EQ(host.rec.pads.size(), 2u);
  EXPECT_EQ(host.rec.pads[1], PadState{});
}

// The viewer's input crossing to the host's on_input, over a link that loses a third of everything.
using InputPair = EndpointPair;

TEST_F(InputPair, EveryEventArrivesOnceAndInOrderThroughLoss) {
  loss = 0.33;
  delay_us = 3'000;
  std::vector<int> sent;
  for (int i = 0; i < 300; ++i) {
    while (sess_input_space(viewer.ep) == 0) run_us(1'000);
    InputEvent k = key(i, i % 2);
    sess_queue_input(viewer.ep, &k);
    sent.push_back(i);
    run_us(1'000);
  }
  ASSERT_TRUE(run_until([&] { return sess_input_unacked_seq(viewer.ep) == sess_input_next_seq(viewer.ep); },
                        5'000'000));
  EXPECT_EQ(key_codes(host.rec.inputs), sent);
  EXPECT_GT(dropped, 100u);
}

}  // namespace
