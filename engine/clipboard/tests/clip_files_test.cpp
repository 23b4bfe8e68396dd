// The promise of the other computer's files and pictures: its formats, descriptor, item streams and
// paste messages, pulled through two transfer engines back to back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "clip_files.h"
#include "clip_picture.h"
#include "clip_paste_fixture.h"
#include "fx_harness.h"
#include "fx_listing.h"
#include "fx_state.h"

using namespace fxtest;
using namespace kvx::clip;
using cliptest::Paste;
using cliptest::pattern;
namespace ole = quil::ole;

namespace {

std::u16string u16(const char* s) {
  std::u16string o;
  while (*s) o.push_back(static_cast<char16_t>(*s++));
  return o;
}
std::string narrow(const std::u16string& s) {
  std::string o;
  for (char16_t c : s) o.push_back(static_cast<char>(c));
  return o;
}
uint32_t rd32(const std::vector<uint8_t>& b, size_t at) { return get32(b.data() + at); }

TEST(ClipNames, PartsAreCleanedForWindows) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"CON.txt", "_ON.txt"}, {"con", "_on"},       {"CONX", "CONX"},     {"COM1", "_OM1"},
      {"COM10", "COM10"},     {"COMX", "COMX"},     {"lpt9.log", "_pt9.log"}, {"COM", "_OM"},
      {"x. ", "x__"},         {"a:b*c?", "a_b_c_"}, {"nul. ", "_ul__"},   {"\x01tab", "_tab"},
      {"plain.txt", "plain.txt"}, {"COM0", "COM0"},
  };
  for (const auto& c : cases) {
    std::u16string s = u16(c.in);
    clip_clean_component(s);
    EXPECT_EQ(narrow(s), c.out) << c.in;
  }
}

// Names in the listing are brought to form C before they are cut into parts and cleaned.
TEST(ClipNames, ListedNamesComeInFormC) {
  kvx::ListedItem folder, file;
  folder.kind = 1;
  folder.name = "Cafe\u0301";
  file.name = "Cafe\u0301/Re\u0301sume\u0301?.txt";
  file.size = 3;
  const std::vector<uint8_t> bytes = kvx::fx_listing_bytes({folder, file});
  std::vector<ClipListEntry> entries;
  int left_out = -1;
  ASSERT_TRUE(clip_list_entries(bytes.data(), bytes.size(), entries, &left_out));
  EXPECT_EQ(left_out, 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, u"Caf\u00e9");
  EXPECT_EQ(entries[1].name, u"Caf\u00e9\\R\u00e9sum\u00e9_.txt");
}

TEST(ClipDescriptor, TimesSizesAndFlags) {
  EXPECT_EQ(clip_filetime_of(0), 0u);
  EXPECT_EQ(clip_filetime_of(1), 116'444'736'000'010'000ull);
  // 2021-01-01T00:00:00Z
  EXPECT_EQ(clip_filetime_of(1'609'459'200'000ull), 132'539'328'000'000'000ull);
  std::vector<ClipListEntry> entries = {{u"a", true, 0, 0, 1}, {u"a\\big.bin", false, 0x1'0000'0002ull, 1000, 2}};
  const auto b = clip_file_group_descriptor(entries);
  ASSERT_EQ(b.size(), 4 + 3 * kFileDescriptorSize);
  EXPECT_EQ(rd32(b, 0), 2u);
  const size_t d0 = 4, d1 = 4 + kFileDescriptorSize;
  EXPECT_EQ(rd32(b, d0), 0x4u | 0x4000u);            // attributes, progress; no size for a folder
  EXPECT_EQ(rd32(b, d0 + 36), 0x10u);
  EXPECT_EQ(rd32(b, d1), 0x4u | 0x4000u | 0x40u | 0x20u);
  EXPECT_EQ(rd32(b, d1 + 36), 0x80u);
  const uint64_t ft = clip_filetime_of(1000);
  EXPECT_EQ(rd32(b, d1 + 56), static_cast<uint32_t>(ft));
  EXPECT_EQ(rd32(b, d1 + 60), static_cast<uint32_t>(ft >> 32));
  EXPECT_EQ(rd32(b, d1 + 64), 1u);
  EXPECT_EQ(rd32(b, d1 + 68), 2u);
  EXPECT_EQ(b[d1 + 72], 'a');
  EXPECT_EQ(b[d1 + 74], '\\');
}

TEST(ClipCopyNumbers, NeverZeroAcrossTheWrap) {
  clip_set_copy_counter(0xFFFF'FFFEu);
  EXPECT_EQ(clip_next_copy_number(), 0xFFFF'FFFFu);
  EXPECT_EQ(clip_next_copy_number(), 1u);
  EXPECT_EQ(clip_next_copy_number(), 2u);
}

// A link that has no endpoint behind it: only what the data object asks for without pulling.
struct NoLink : ClipLink {
  int open_stream(uint32_t, uint32_t, uint64_t) override { return -20; }
  int64_t read(int32_t, uint8_t*, uint64_t, uint32_t) override { return -20; }
  int close_stream(int32_t) override { return 0; }
  uint64_t session_id() override { return 7; }
  std::vector<std::string> sent;
  int send_control_to(uint64_t, const char* name, const char* value) override {
    sent.push_back(std::string(name) + " " + value);
    return 0;
  }
};

struct OfferOf {
  std::vector<TransferOfferItem> items;
  TransferOffer o{};
  OfferOf(std::vector<int32_t> kinds, const char* text = "", uint32_t number = 5) {
    for (int32_t k : kinds) items.push_back({k, 10, "x"});
    o.offer = number;
    o.kind = 1;
    o.text = text;
    o.count = static_cast<int32_t>(items.size());
    o.items = items.data();
  }
};

std::vector<std::string> names_of(ole::DataObject& obj) {
  std::vector<ole::FormatEtc> f;
  EXPECT_EQ(obj.EnumFormatEtc(ole::kDataDirGet, f), ole::kSOk);
  std::vector<std::string> out;
  for (const auto& e : f) {
    std::string n = ole::format_name(e.format);
    out.push_back(n.empty() ? std::to_string(e.format) : n);
  }
  return out;
}

TEST(ClipDataObjectFormats, FormatsFollowWhatTheOfferHolds) {
  NoLink link;
  ClipHolder* h = clip_holder_new(&link);
  const std::vector<std::string> flags = {"Preferred DropEffect", "ExcludeClipboardContentFromMonitorProcessing",
                                          "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"};
  auto with = [&](std::vector<std::string> head) {
    head.insert(head.end(), flags.begin(), flags.end());
    return head;
  };
  const struct {
    std::vector<int32_t> kinds;
    const char* text;
    std::vector<std::string> formats;
    bool async;
  } cases[] = {
      {{0, 0, 2}, "", with({"FileGroupDescriptorW", "FileContents"}), true},
      {{2}, "", with({"PNG", "17", "8"}), false},
      {{1}, "hi", with({"FileGroupDescriptorW", "FileContents", "13"}), true},
      {{}, "only text", with({"13"}), false},
  };
  for (const auto& c : cases) {
    OfferOf o(c.kinds, c.text);
    auto obj = clip_data_object_new(h, o.o);
    EXPECT_EQ(names_of(*obj), c.formats);
    EXPECT_EQ(obj->async() != nullptr, c.async);
    std::vector<ole::FormatEtc> f;
    EXPECT_EQ(obj->EnumFormatEtc(ole::kDataDirSet, f), ole::kENotImpl);
  }
  // Questions and answers that need no pull.
  OfferOf files({0}, "héllo");
  auto obj = clip_data_object_new(h, files.o);
  const auto& F = clip_formats();
  EXPECT_EQ(obj->QueryGetData({F.contents, ole::kTymedIStream}), ole::kSOk);
  EXPECT_EQ(obj->QueryGetData({F.descriptor, ole::kTymedIStream}), ole::kDvEFormatEtc);
  EXPECT_EQ(obj->QueryGetData({F.png, ole::kTymedHGlobal}), ole::kDvEFormatEtc);
  ole::Medium m;
  EXPECT_EQ(obj->GetData({ole::kCfUnicodeText, ole::kTymedHGlobal}, m), ole::kSOk);
  EXPECT_EQ(m.global, (std::vector<uint8_t>{'h', 0, 0xE9, 0, 'l', 0, 'l', 0, 'o', 0, 0, 0}));
  EXPECT_EQ(obj->GetData({F.drop_effect, ole::kTymedHGlobal}, m), ole::kSOk);
  EXPECT_EQ(m.global, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(obj->GetData({F.history, ole::kTymedHGlobal}, m), ole::kSOk);
  EXPECT_EQ(m.global, (std::vector<uint8_t>{0, 0, 0, 0}));
  // No endpoint answer: the list cannot load.
  EXPECT_EQ(obj->GetData({F.descriptor, ole::kTymedHGlobal}, m), ole::kEFail);
  EXPECT_EQ(obj->GetData({F.contents, ole::kTymedIStream, 0}, m), ole::kDvELindex);
  obj.reset();
  clip_holder_release(h);
}

TEST(ClipDataObjectFormats, SetDataKeepsEightFormatsAndDropsTheNinth) {
  NoLink link;
  ClipHolder* h = clip_holder_new(&link);
  OfferOf o({0});
  auto obj = clip_data_object_new(h, o.o);
  auto global = [](uint8_t v) {
    ole::Medium m;
    m.tymed = ole::kTymedHGlobal;
    m.global = {v, v};
    return m;
  };
  for (int i = 0; i < 9; ++i)
    EXPECT_EQ(obj->SetData({static_cast<uint16_t>(0xD000 + i), ole::kTymedHGlobal}, global(uint8_t(i))), ole::kSOk);
  ole::Medium m;
  EXPECT_EQ(obj->GetData({0xD007, ole::kTymedHGlobal}, m), ole::kSOk);
  EXPECT_EQ(m.global, (std::vector<uint8_t>{7, 7}));
  EXPECT_EQ(obj->QueryGetData({0xD008, ole::kTymedHGlobal}), ole::kDvEFormatEtc);
  // The same format again replaces its entry.
  EXPECT_EQ(obj->SetData({0xD002, ole::kTymedHGlobal}, global(42)), ole::kSOk);
  EXPECT_EQ(obj->GetData({0xD002, ole::kTymedHGlobal}, m), ole::kSOk);
  EXPECT_EQ(m.global, (std::vector<uint8_t>{42, 42}));
  // Accepted and ignored; refused media.
  EXPECT_EQ(obj->SetData({clip_formats().performed, ole::kTymedHGlobal}, global(1)), ole::kSOk);
  EXPECT_EQ(obj->QueryGetData({clip_formats().performed, ole::kTymedHGlobal}), ole::kDvEFormatEtc);
  ole::Medium stream;
  stream.tymed = ole::kTymedIStream;
  EXPECT_EQ(obj->SetData({0xD100, ole::kTymedIStream}, std::move(stream)), ole::kENotImpl);
  ole::Medium empty;
  empty.tymed = ole::kTymedHGlobal;
  EXPECT_EQ(obj->SetData({0xD101, ole::kTymedHGlobal}, std::move(empty)), ole::kEOutOfMemory);
  obj.reset();
  clip_holder_release(h);
}

TEST(ClipAsync, BeginAndEndMessages) {
  NoLink link;
  ClipHolder* h = clip_holder_new(&link);
  OfferOf o({0}, "", 9);
  auto obj = clip_data_object_new(h, o.o);
  ole::Async* a = obj->async();
  ASSERT_NE(a, nullptr);
  bool mode = false, in = true;
  a->GetAsyncMode(&mode);
  EXPECT_TRUE(mode);
  clip_set_copy_counter(41);
  a->StartOperation();
  a->InOperation(&in);
  EXPECT_TRUE(in);
  a->EndOperation(ole::kErrorCancelled);
  a->StartOperation();
  a->EndOperation(ole::kEFail);
  a->StartOperation();
  a->EndOperation(ole::kSOk);
  a->EndOperation(ole::kEFail);  // not in an operation: nothing sent
  EXPECT_EQ(link.sent, (std::vector<std::string>{
                           R"(transfer {"send":9,"got":0,"total":0,"state":"run","error":0,"copy":42,"begin":true})",
                           R"(transfer {"send":9,"got":0,"total":0,"state":"cancelled","error":6,"copy":42})",
                           R"(transfer {"send":9,"got":0,"total":0,"state":"run","error":0,"copy":43,"begin":true})",
                           R"(transfer {"send":9,"got":0,"total":0,"state":"failed","error":4,"copy":43})",
                           R"(transfer {"send":9,"got":0,"total":0,"state":"run","error":0,"copy":44,"begin":true})",
                       }));
  obj.reset();
  clip_holder_release(h);
}

TEST(ClipPromise, PutCheckAndRevokeOnTheClipboard) {
  NoLink link;
  ClipHolder* h = clip_holder_new(&link);
  ClipHolder* other = clip_holder_new(&link);
  auto& cb = ole::clipboard();
  cb.reset();
  OfferOf o({0});
  // OLE not initialised on this thread: initialised and tried again.
  cb.fail_next_set(ole::kCoENotInitialized);
  ASSERT_EQ(clip_put_promise(h, o.o), 0);
  EXPECT_EQ(clip_promise_still_ours(), 1);
  auto first = clip_current_promise();
  // A failing put keeps the previous promise.
  cb.fail_next_set(ole::kEFail);
  EXPECT_EQ(clip_put_promise(h, o.o), -1);
  EXPECT_EQ(clip_current_promise(), first);
  // Another program takes the clipboard and OLE's window misses the notice: told now, not ours.
  cb.taken_by_other(77, false);
  EXPECT_TRUE(cb.is_current(first.get()));
  EXPECT_EQ(clip_promise_still_ours(), 0);
  EXPECT_FALSE(cb.is_current(first.get()));
  // A revoke through another holder leaves the promise alone; through its own it empties the clipboard.
  ASSERT_EQ(clip_put_promise(h, o.o), 0);
  clip_revoke_promise(other);
  EXPECT_EQ(clip_promise_still_ours(), 1);
  clip_revoke_promise(h);
  EXPECT_EQ(clip_current_promise(), nullptr);
  EXPECT_EQ(cb.get(), nullptr);
  first.reset();
  clip_holder_release(other);
  clip_holder_release(h);
}

// ---- over two transfer engines ----------------------------------------------------------------------

TEST_F(Paste, FilesThroughTheDescriptorAndItemStreams) {
  const std::string big = pattern(300'000);
  mkdir((dir / "folder").c_str(), 0700);
  write(dir / "folder/CON.txt", "con");
  write(dir / "big.bin", big);
  write(dir / "empty", "");
  const TransferOffer& o = offer({path_spec(1, dir / "folder"), path_spec(0, dir / "big.bin"), path_spec(0, dir / "empty")});
  auto obj = clip_data_object_new(holder, o);
  const auto& F = clip_formats();
  ole::Medium m;
  ASSERT_EQ(obj->GetData({F.descriptor, ole::kTymedHGlobal}, m), ole::kSOk);
  ASSERT_EQ(rd32(m.global, 0), 4u);
  std::vector<std::string> listed;
  for (uint32_t i = 0; i < 4; ++i) {
    std::u16string name;
    for (size_t k = 0; k < 260; ++k) {
      const uint8_t* p = m.global.data() + 4 + i * kFileDescriptorSize + 72 + 2 * k;
      if (!p[0] && !p[1]) break;
      name.push_back(static_cast<char16_t>(p[0] | p[1] << 8));
    }
    listed.push_back(narrow(name));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"folder", "folder\\_ON.txt", "big.bin", "empty"}));
  const int after_list = opened.load();

  // A folder has no contents; an index past the list neither.
  EXPECT_EQ(obj->GetData({F.contents, ole::kTymedIStream, 0}, m), ole::kDvELindex);
  EXPECT_EQ(obj->GetData({F.contents, ole::kTymedIStream, 4}, m), ole::kDvELindex);

  // The big file as a stream: read the start, seek to the middle, copy the rest.
  ASSERT_EQ(obj->GetData({F.contents, ole::kTymedIStream | ole::kTymedHGlobal, 2}, m), ole::kSOk);
  ASSERT_EQ(m.tymed, ole::kTymedIStream);
  auto s = m.stream;
  std::vector<uint8_t> buf(1000);
  uint32_t got = 0;
  EXPECT_EQ(s->Read(buf.data(), 1000, &got), ole::kSOk);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), big.substr(0, 1000));
  uint64_t pos = 0;
  EXPECT_EQ(s->Seek(1000, 0, &pos), ole::kSOk);  // the same position keeps the open stream
  const int before_seek = opened.load();
  EXPECT_EQ(s->Seek(150'000, 0, &pos), ole::kSOk);
  EXPECT_EQ(pos, 150'000u);
  ole::MemoryStream target;
  uint64_t rd = 0, wr = 0;
  EXPECT_EQ(s->CopyTo(target, UINT64_MAX, &rd, &wr), ole::kSOk);
  EXPECT_EQ(opened.load(), before_seek + 1);  // reopened at the new offset
  EXPECT_EQ(rd, 150'000u);
  EXPECT_EQ(wr, 150'000u);
  EXPECT_EQ(std::string(target.bytes.begin(), target.bytes.end()), big.substr(150'000));
  EXPECT_EQ(s->Read(buf.data(), 10, &got), ole::kSFalse);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(s->Seek(-1, 0, &pos), ole::kStgEInvalidFunction);
  EXPECT_EQ(s->Seek(0, 3, &pos), ole::kStgEInvalidFunction);
  EXPECT_EQ(s->Write(buf.data(), 1, &got), ole::kStgEAccessDenied);
  ole::StreamStat st;
  s->Stat(st, true);
  EXPECT_EQ(st.size, big.size());
  EXPECT_EQ(st.name, "big.bin");
  EXPECT_NE(st.mtime, 0u);

  // A target that fails: its result is answered with the bytes written so far.
  s->Seek(0, 0, &pos);
  ole::MemoryStream full;
  full.fail_writes_at = 65'536 * 2;
  EXPECT_EQ(s->CopyTo(full, UINT64_MAX, &rd, &wr), ole::kEFail);
  EXPECT_EQ(wr, 65'536u * 2);

  // The empty file: S_FALSE at once, no stream opened.
  ASSERT_EQ(obj->GetData({F.contents, ole::kTymedIStream, 3}, m), ole::kSOk);
  const int before_empty = opened.load();
  EXPECT_EQ(m.stream->Read(buf.data(), 10, &got), ole::kSFalse);
  EXPECT_EQ(opened.load(), before_empty);

  // Whole, as a global block; the list was loaded once.
  ASSERT_EQ(obj->GetData({F.contents, ole::kTymedHGlobal, 1}, m), ole::kSOk);
  EXPECT_EQ(std::string(m.global.begin(), m.global.end()), "con");
  EXPECT_GT(after_list, 0);
  s.reset();
  obj.reset();
}

TEST_F(Paste, APictureIsPulledOnceAndGivenAsPngAndDib) {
  // A 3 x 2 picture copied as a 24-bit DIB on the offering side.
  std::vector<uint8_t> dib(40 + 2 * 12, 0);
  dib[0] = 40, dib[4] = 3, dib[8] = 2, dib[12] = 1, dib[14] = 24;
  for (size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<uint8_t>(i);
  auto* block = new ClipPictureBlock{dib, false};
  TransferItemSpec spec{};
  spec.kind = 2;
  spec.name = "image.png";
  spec.make_picture = clip_picture_provider;
  spec.arg = block;
  spec.release = clip_picture_block_free;
  const TransferOffer& o = offer({spec});
  auto obj = clip_data_object_new(holder, o);
  EXPECT_EQ(obj->async(), nullptr);
  const auto& F = clip_formats();
  ole::Medium png, dibm, v5;
  ASSERT_EQ(obj->GetData({F.png, ole::kTymedHGlobal}, png), ole::kSOk);
  EXPECT_TRUE(clip_is_png(png.global.data(), png.global.size()));
  const int after_first = opened.load();
  ASSERT_EQ(obj->GetData({ole::kCfDib, ole::kTymedHGlobal}, dibm), ole::kSOk);
  ASSERT_EQ(obj->GetData({ole::kCfDibV5, ole::kTymedHGlobal}, v5), ole::kSOk);
  EXPECT_EQ(opened.load(), after_first);
  ASSERT_EQ(dibm.global.size(), 40u + 24u);
  EXPECT_EQ(rd32(dibm.global, 0), 40u);
  EXPECT_EQ(rd32(dibm.global, 16), 0u);  // BI_RGB
  // Bottom-up rows as the source had them, alpha 255.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(dibm.global[40 + y * 12 + x * 4 + c], dib[40 + y * 12 + x * 3 + c]);
  EXPECT_EQ(dibm.global[40 + 3], 255);
  ASSERT_EQ(v5.global.size(), 124u + 24u);
  EXPECT_EQ(rd32(v5.global, 16), 3u);  // BI_BITFIELDS
  EXPECT_EQ(rd32(v5.global, 52), 0xFF000000u);
  EXPECT_EQ(rd32(v5.global, 108), 4u);
  obj.reset();
}

TEST_F(Paste, AFailedPictureIsNotPulledAgainAndAGoneEndpointFailsReads) {
  TransferItemSpec spec{};
  spec.kind = 2;
  spec.name = "image.png";
  spec.make_picture = [](void*, uint8_t**, uint64_t*) { return -1; };
  const TransferOffer& o = offer({spec});
  auto obj = clip_data_object_new(holder, o);
  ole::Medium m;
  EXPECT_EQ(obj->GetData({clip_formats().png, ole::kTymedHGlobal}, m), ole::kEFail);
  const int after = opened.load();
  EXPECT_EQ(obj->GetData({ole::kCfDib, ole::kTymedHGlobal}, m), ole::kEFail);
  EXPECT_EQ(opened.load(), after);

  write(dir / "f", "abc");
  auto files = clip_data_object_new(holder, offer({path_spec(0, dir / "f")}));
  ASSERT_EQ(files->GetData({clip_formats().contents, ole::kTymedIStream, 0}, m), ole::kSOk);
  clip_holder_clear(holder);
  uint8_t b[4];
  uint32_t got = 0;
  EXPECT_EQ(m.stream->Read(b, 3, &got), ole::kEFail);
  m = {};
  obj.reset();
  files.reset();
}

}  // namespace
