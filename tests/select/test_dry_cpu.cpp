// Native checks of the DRY CPU references that the Python forms cannot reach: their bodies
// check the seeds and the multiplier before the reference sees them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/select/dry.h"

namespace tw = tarnwick;

namespace {

std::string message_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(DryCpu, BatchedCountsSeedsAgainstRows) {
  const std::vector<float> logits(8, 0.5f);
  const std::vector<long long> ids{1, 1, 1};
  const std::vector<long long> offsets{0, 3, 3};
  // One seed for two rows: row 1 would read past the end of the seeds.
  EXPECT_EQ(message_of([&] { tw::sample_dry_batched_cpu(logits, 2, 4, ids, offsets, 1, std::vector<long long>{7}, 1.75f, 1.0f); }),
            "seeds must have one entry per row");
  EXPECT_EQ(tw::sample_dry_batched_cpu(logits, 2, 4, ids, offsets, 1, std::vector<long long>{7, 8}, 1.75f, 1.0f).size(), 2u);
}

TEST(DryCpu, NanMultiplierIsRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(message_of([&] { tw::sample_dry_cpu(std::vector<float>{1.0f, 2.0f}, std::vector<long long>{1}, 2, 0, nan, 1.0f); }), "multiplier must be >= 1");
  EXPECT_EQ(message_of([&] { tw::sample_dry_batched_cpu(std::vector<float>{1.0f, 2.0f}, 1, 2, {}, std::vector<long long>{0, 0}, 2, std::vector<long long>{0}, nan,
                                                                 1.0f); }),
            "multiplier must be >= 1");
}

TEST(DryCpu, OverflowingPowerKeepsLogitsFinite) {
  // 64 equal ids, allowed_length 1: exponent 63; 1e10^63 overflows single precision.
  const std::vector<long long> history(64, 0);
  for (float x : {0.0f, -0.0f, -2.0f, 3.0f}) {
    const float logits[2] = {x, 1.0f};
    const std::vector<float> out = tw::dry_penalize_cpu(logits, 2, history.data(), 64, 1, 1e10f);
    EXPECT_TRUE(std::isfinite(out[0])) << x;
    EXPECT_EQ(out[1], 1.0f);
  }
  const float zero[1] = {-0.0f};
  EXPECT_TRUE(std::signbit(tw::dry_penalize_cpu(zero, 1, history.data(), 64, 1, 1e10f)[0]));
}

}  // namespace
