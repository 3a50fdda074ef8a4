// The decode split plan: splits per (sequence, kv head) and keys per split, for the shapes
// whose arithmetic matters (thresholds, caps, and a chunk that ends up below 256 keys).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kernels/attention/shapes.h"

namespace tarnwick {
namespace {

struct Plan {
  int sm, batch, kv_heads, rows;
  int splits, chunk;
};

class SplitPlan : public ::testing::TestWithParam<Plan> {};

TEST_P(SplitPlan, SplitsAndChunk) {
  const Plan p = GetParam();
  const int splits = decode_split_count(p.batch, p.kv_heads, p.rows, p.sm);
  EXPECT_EQ(splits, p.splits);
  EXPECT_EQ(decode_split_chunk(p.rows, splits), p.chunk);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SplitPlan,
    ::testing::Values(Plan{108, 1, 8, 4096, 16, 256}, Plan{108, 1, 1, 32768, 32, 1024},
                      Plan{108, 2, 8, 8192, 27, 304},
                      // The chunk is recomputed from the split count: 600 keys in 3 splits of
                      // 200, below the 256 keys that the first chunk estimate was raised to.
                      Plan{28, 1, 2, 600, 3, 200},
                      Plan{108, 64, 8, 4096, 1, 4096},  // target 432 / 512 = 0
                      Plan{84, 1, 1, 511, 1, 511}, Plan{84, 1, 1, 512, 2, 256},
                      Plan{84, 168, 1, 512, 2, 256},  // batch * kv_heads = 2 * sm_count
                      Plan{84, 169, 1, 4096, 1, 4096},  // target 1
                      Plan{84, 0, 8, 4096, 16, 256},    // no sequences: bkv taken as 1
                      Plan{84, 1, 1, 1 << 30, 32, 1 << 25}));

TEST(AttentionShapes, CheckOrderAndLimits) {
  EXPECT_NO_THROW(check_attention_shapes(0, 1, 1, 0, 512));
  auto message = [](int b, int h, int kvh, int rows, int dim) {
    try {
      check_attention_shapes(b, h, kvh, rows, dim);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string shapes = "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1";
  const std::string dim = "dim must be a multiple of 4 and at most 512";
  EXPECT_EQ(message(-1, 1, 1, 0, 6), shapes);
  EXPECT_EQ(message(1, 4, 0, 0, 8), shapes);
  EXPECT_EQ(message(1, 8, 3, 0, 8), "q heads must be a multiple of kv heads (contiguous GQA groups)");
  EXPECT_EQ(message(1, 1, 1, 0, 516), dim);
  EXPECT_EQ(message(1, 1, 1, 0, 2), dim);
  EXPECT_EQ(message(1, 1, 1, 0, 0), shapes);
}

TEST(AttentionShapes, PagedCapacityIsCheckedBeforeNarrowing) {
  EXPECT_EQ(check_paged_shapes(1, 1, 1, 1 << 15, 1 << 15, 4), 1 << 30);
  EXPECT_THROW(check_paged_shapes(1, 1, 1, 65536, 65536, 4), std::invalid_argument);
  EXPECT_THROW(check_paged_shapes(1, 1, 1, 1, (1 << 30) + 1, 4), std::invalid_argument);
  // 65536 * -65535 is 65536 in 32 bits: a negative capacity must not pass as a valid one.
  EXPECT_THROW(check_paged_shapes(1, 1, 1, 65536, -65535, 4), std::invalid_argument);
  EXPECT_EQ(check_paged_shapes(1, 1, 1, 0, 7, 4), 0);
}

}  // namespace
}  // namespace tarnwick
