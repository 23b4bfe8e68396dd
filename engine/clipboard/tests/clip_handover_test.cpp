// Handing a promise to another apartment or process, the COM-security gate, and the simulated drag
// layer's CF_HDROP blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "clip_handover.h"

using namespace kvx::clip;
namespace ole = quil::ole;

namespace {

TEST(ClipHandover, TheGateWaitsOnlyWhileSecurityIsPending) {
  EXPECT_TRUE(clip_com_security_pass(0));  // never said pending: open
  clip_com_security_pending(1);
  EXPECT_FALSE(clip_com_security_pass(0));  // pending: the wait ends without it (logged, going on)
  clip_com_security_pending(0);
  EXPECT_TRUE(clip_com_security_pass(0));
}

TEST(ClipHandover, AMarshalledPromiseIsUnmarshalledOnceInThisProcessOnly) {
  TransferOfferItem items[] = {{0, 5, "a.txt"}};
  TransferOffer offer{9, 4, 1, 2, "", 1, items};
  ClipHolder* holder = clip_holder_new(nullptr);  // an endpoint already gone: the object still exists
  std::vector<uint8_t> block = clip_mta_call(holder, offer);
  ASSERT_EQ(block.size(), 16u);
  std::shared_ptr<ole::DataObject> obj;
  // The same bytes from another process name nothing there.
  std::vector<uint8_t> other = block;
  other[4] ^= 0xFF;
  EXPECT_EQ(ole::unmarshal_data_object(other.data(), other.size(), obj), ole::kCoEObjNotConnected);
  EXPECT_EQ(ole::unmarshal_data_object(block.data(), 15, obj), ole::kEInvalidArg);
  ASSERT_EQ(ole::unmarshal_data_object(block.data(), block.size(), obj), ole::kSOk);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(obj->QueryGetData({ole::register_format("FileGroupDescriptorW"), ole::kTymedHGlobal, -1}), ole::kSOk);
  EXPECT_EQ(ole::unmarshal_data_object(block.data(), block.size(), obj), ole::kCoEObjNotConnected);
  EXPECT_NE(clip_mta_call2(holder, offer), nullptr);
  obj.reset();
  clip_holder_release(holder);
}

TEST(DragLayer, HdropBlocks) {
  const std::vector<std::string> paths = {"/a b/c.txt", "/d"};
  const auto block = ole::hdrop_of(paths);
  EXPECT_EQ(ole::paths_of_hdrop(block, 4096), paths);
  EXPECT_EQ(ole::paths_of_hdrop(block, 1), std::vector<std::string>{"/a b/c.txt"});
  auto cut = block;
  cut.resize(cut.size() - 3);  // a name without its closing zero
  EXPECT_TRUE(ole::paths_of_hdrop(cut, 4096).empty());
  auto bad = block;
  bad[0] = 200;  // names beyond the block
  EXPECT_TRUE(ole::paths_of_hdrop(bad, 4096).empty());
  EXPECT_TRUE(ole::paths_of_hdrop({}, 4096).empty());
}

}  // namespace
