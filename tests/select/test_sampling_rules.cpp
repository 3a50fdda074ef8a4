// Native checks of the sampling rules and CPU references that the Python forms cannot
// reach: the draw, the candidate order as an ordering, and the batched shape checks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "kernels/select/penalties.h"
#include "kernels/select/samplers_cpu.h"
#include "kernels/select/sampling_rules.cuh"
#include "kernels/select/topk_cpu.h"

namespace tw = tarnwick;

namespace {

float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = from_bits(0x7fc00000u);
const float kNegNaN = from_bits(0xffc00000u);
using F = std::vector<float>;

}  // namespace

TEST(SeedUniform, DocumentedDraws) {
  EXPECT_EQ(tw::splitmix64(0), 0xE220A8397B1DCDAFull);
  EXPECT_EQ(tw::seed_uniform(0), 0.8833107948303223f);
  EXPECT_EQ(tw::seed_uniform(1), 0.5665615797042847f);
  EXPECT_EQ(tw::seed_uniform(3), 0.11345034092664719f);
  EXPECT_EQ(tw::seed_uniform(0 ^ tw::kXtcSeedXor), 0.7173346281051636f);
  EXPECT_EQ(tw::seed_uniform(4 ^ tw::kXtcSeedXor), 0.3381015956401825f);
  for (unsigned long long s = 0; s < 100000; s += 7) {
    const float u = tw::seed_uniform(s * 0x9E3779B97F4A7C15ull);
    ASSERT_GE(u, 0.0f);
    ASSERT_LE(u, 1.0f);
  }
}

TEST(CandidateOrder, IsAStrictTotalOrderWithSpecialValues) {
  const std::vector<float> v = {1.0f, kNaN, -0.0f, kInf, 0.0f, kNegNaN, -kInf, 1.0f, from_bits(0x7fc00001u),
                                -2.5f, 0.0f, from_bits(0xffc00002u)};
  const auto n = static_cast<std::uint32_t>(v.size());
  auto before = [&](std::uint32_t a, std::uint32_t b) { return tw::candidate_before(v[a], a, v[b], b); };
  for (std::uint32_t a = 0; a < n; ++a) {
    EXPECT_FALSE(before(a, a));
    for (std::uint32_t b = 0; b < n; ++b) {
      if (a != b) EXPECT_NE(before(a, b), before(b, a)) << a << " " << b;
      for (std::uint32_t c = 0; c < n; ++c) {
        if (before(a, b) && before(b, c)) EXPECT_TRUE(before(a, c)) << a << " " << b << " " << c;
      }
    }
  }
  // +0 and -0 are equal scores, ordered by index; a clear-sign NaN ranks above +inf and a
  // set-sign NaN below -inf.
  EXPECT_TRUE(before(2, 4));
  EXPECT_TRUE(before(1, 3));
  EXPECT_TRUE(before(6, 5));
  EXPECT_TRUE(before(0, 7));
}

TEST(PenaltyRules, WorkedExamples) {
  EXPECT_EQ(tw::apply_logit_penalties(4.0f, 3, 2.0f, 0.5f, 0.25f), 0.75f);
  EXPECT_EQ(tw::apply_logit_penalties(-4.0f, 3, 2.0f, 0.5f, 0.25f), -9.25f);
  EXPECT_EQ(tw::apply_logit_penalties(4.0f, 0, 2.0f, 0.5f, 0.25f), 4.0f);
  EXPECT_EQ(tw::apply_repetition(0.0f, 2.0f), 0.0f);
  EXPECT_EQ(tw::apply_repetition(-3.0f, 1.5f), -4.5f);
  EXPECT_TRUE(std::isnan(tw::apply_logit_penalties(1.0f, 1, 1.0f, kNaN, 0.0f)));
}

TEST(Samplers, DocumentedDraws) {
  const std::vector<float> two = {1.0f, 1.0f};
  EXPECT_EQ(tw::sample_topk_cpu(two, 2, 1.0f, 0), 1);
  EXPECT_EQ(tw::sample_topk_cpu(two, 2, 1.0f, 3), 0);
  const auto m = tw::sample_mirostat_cpu(std::vector<float>{2.0f}, 3.0f, 5.0f, 0.1f, 1.0f, 9);
  EXPECT_EQ(m.first, 0);
  EXPECT_EQ(m.second, 3.0f + 5.0f * 0.1f);
}

TEST(Samplers, RowsWithNaNScoresYieldATokenOfTheRow) {
  std::mt19937 gen(4);
  std::normal_distribution<float> normal;
  std::vector<float> x(5000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const unsigned r = gen() % 10;
    x[i] = r < 3 ? kNaN : (r == 3 ? kNegNaN : normal(gen));
  }
  const long long n = static_cast<long long>(x.size());
  for (unsigned long long seed = 0; seed < 3; ++seed) {
    for (long long tok : {tw::sample_topp_cpu(x, 0.9f, 1.0f, seed), tw::sample_topk_cpu(x, 50, 1.0f, seed),
                          tw::sample_minp_cpu(x, 0.1f, 1.0f, seed), tw::sample_topa_cpu(x, 0.2f, 1.0f, seed),
                          tw::sample_nsigma_cpu(x, 1.0f, 1.0f, seed), tw::sample_eta_cpu(x, 0.1f, 1.0f, seed),
                          tw::sample_typical_cpu(x, 0.5f, 1.0f, seed), tw::sample_tfs_cpu(x, 0.9f, 1.0f, seed),
                          tw::sample_xtc_cpu(x, 3, 0.5f, 1.0f, seed),
                          tw::sample_mirostat_cpu(x, 3.0f, 5.0f, 0.1f, 1.0f, seed).first}) {
      EXPECT_GE(tok, 0);
      EXPECT_LT(tok, n);
    }
  }
}

TEST(Batched, NegativeRowLengthIsRejected) {
  const std::vector<float> x(64, 1.0f);
  const std::vector<long long> seeds = {1, 2};
  const std::vector<long long> none;
  const std::vector<long long> offs = {0, 0, 0};
  EXPECT_THROW(tw::sample_topk_batched_cpu(x, 2, -3, 1, 1.0f, seeds), std::invalid_argument);
  EXPECT_THROW(tw::sample_typical_batched_cpu(x, 2, -3, 0.5f, 1.0f, seeds), std::invalid_argument);
  EXPECT_THROW(tw::sample_mirostat_batched_cpu(x, 2, -3, std::vector<float>{1.0f, 1.0f}, 5.0f, 0.1f, 1.0f, seeds),
               std::invalid_argument);
  EXPECT_THROW(tw::decode_step_batched_cpu(x, 2, -3, none, offs, 1.0f, 0.9f, 1.0f, seeds), std::invalid_argument);
  EXPECT_THROW(tw::logit_penalties_batched_cpu(x, 2, -3, none, offs, 1.0f, 0.0f, 0.0f), std::invalid_argument);
  EXPECT_THROW(tw::logit_penalties_batched_cpu(x, -1, 3, none, std::vector<long long>{0}, 1.0f, 0.0f, 0.0f), std::invalid_argument);
  // No rows: nothing to sample, whatever the row length.
  EXPECT_TRUE(tw::sample_topk_batched_cpu(x, 0, -3, 1, 1.0f, {}).empty());
}

TEST(Batched, RowsMatchTheSingleRowSampler) {
  std::vector<float> x(3 * 20 + 5);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i) * 1.7f) * 3.0f;
  const std::vector<long long> seeds = {5, -6, 7};
  const auto got = tw::sample_minp_batched_cpu(x, 3, 20, 0.05f, 0.8f, seeds);
  ASSERT_EQ(got.size(), 3u);
  for (int r = 0; r < 3; ++r) {
    const std::vector<float> row(x.begin() + r * 20, x.begin() + r * 20 + 20);
    EXPECT_EQ(got[static_cast<std::size_t>(r)],
              tw::sample_minp_cpu(row, 0.05f, 0.8f, static_cast<unsigned long long>(seeds[static_cast<std::size_t>(r)])));
  }
}

TEST(Selections, NaNPlacementOfThePasses) {
  EXPECT_EQ(tw::topk_cpu(F{kNaN, 5.0f}, 1).second, (std::vector<long long>{0}));
  EXPECT_EQ(tw::topk_cpu(F{5.0f, kNaN}, 2).second, (std::vector<long long>{0, 1}));
  EXPECT_EQ(tw::topk_cpu(F{1.0f, 3.0f, 3.0f, 2.0f}, 2).second, (std::vector<long long>{1, 2}));
  EXPECT_THROW(tw::topk_cpu(F{1.0f}, 2), std::invalid_argument);
  EXPECT_THROW(tw::topk_cpu(F{1.0f}, -1), std::invalid_argument);
  EXPECT_EQ(tw::topp_cpu(F{0.2f, 0.5f, 0.3f}, 0.75f).second, (std::vector<long long>{1, 2}));
  EXPECT_THROW(tw::topp_cpu(F{0.5f}, kNaN), std::invalid_argument);
}
