// The block-size dispatch runs exactly the instance its size names, and a size without an
// instance is a launch-configuration error instead of some other instance.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/common/dispatch.cuh"

namespace {

std::vector<int> dispatched(int block) {
  std::vector<int> ran;
#define TW_TEST_RECORD(B) ran.push_back(B)
  TW_DISPATCH_BLOCK(block, TW_TEST_RECORD);
#undef TW_TEST_RECORD
  return ran;
}

TEST(Dispatch, EachKnownBlockSizeRunsItsOwnInstance) {
  for (int b : {128, 256, 512, 1024}) EXPECT_EQ(dispatched(b), std::vector<int>{b});
}

TEST(Dispatch, UnknownBlockSizeIsAConfigurationError) {
  for (int b : {0, 64, 255, 300, 2048, -256}) {
    try {
      dispatched(b);
      ADD_FAILURE() << "block " << b << " was dispatched";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "block size " + std::to_string(b) + " has no kernel instance: invalid configuration argument");
    }
  }
}

}  // namespace
