// The CPU selections against the scans they replace: argmax's vector lanes against the
// ordered scan from x[0], and top-k / top-p over packed keys against k passes of "first
// untaken entry, replaced by a later untaken entry strictly greater", on rows of every
// length around the lane widths, drawn from special values, ties and random values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "kernels/select/argmax_cpu.h"
#include "kernels/select/topk_cpu.h"

namespace tw = tarnwick;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Both signs of NaN, both zeros, infinities, ties and a subnormal.
const std::vector<float> kPalette = {kNaN, std::copysign(kNaN, -1.0f), kInf, -kInf, 0.0f, -0.0f,
                                     1.0f, 1.0f, 2.0f, -3.0f, 1e-40f};

// A row of n entries: with probability `special` one of the palette, else a random value.
std::vector<float> draw_row(std::mt19937& gen, std::size_t n, double special) {
  std::uniform_real_distribution<float> value(-8.0f, 8.0f);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  std::uniform_int_distribution<std::size_t> pick(0, kPalette.size() - 1);
  std::vector<float> x(n);
  for (auto& v : x) v = coin(gen) < special ? kPalette[pick(gen)] : value(gen);
  return x;
}

std::size_t scan_argmax(const std::vector<float>& x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i] > x[best]) best = i;
  }
  return best;
}

std::vector<long long> scan_topk(const std::vector<float>& x, int k) {
  std::vector<char> taken(x.size(), 0);
  std::vector<long long> ids;
  for (int r = 0; r < k; ++r) {
    std::size_t best = x.size();
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (taken[j]) continue;
      if (best == x.size() || x[j] > x[best]) best = j;
    }
    taken[best] = 1;
    ids.push_back(static_cast<long long>(best));
  }
  return ids;
}

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> n;
  for (std::size_t i = 1; i <= 200; ++i) n.push_back(i);
  for (std::size_t i : {255, 256, 257, 1000, 4099, 70001}) n.push_back(i);
  return n;
}

}  // namespace

TEST(ArgmaxCpu, MatchesTheOrderedScan) {
  std::mt19937 gen(7);
  for (double special : {0.0, 0.1, 0.5, 1.0}) {
    for (std::size_t n : lengths()) {
      const std::vector<float> x = draw_row(gen, n, special);
      ASSERT_EQ(tw::argmax_cpu(x), scan_argmax(x)) << "n=" << n << " special=" << special;
    }
  }
}

TEST(ArgmaxCpu, BatchedRowsMatchTheSingleRow) {
  std::mt19937 gen(11);
  for (int n : {1, 17, 64, 65, 300}) {
    const int rows = 5;
    const std::vector<float> x = draw_row(gen, static_cast<std::size_t>(rows * n + 3), 0.3);
    std::vector<long long> out(rows, -1);
    tw::argmax_batched_cpu(x, rows, n, out);
    for (int r = 0; r < rows; ++r) {
      const std::vector<float> row(x.begin() + r * n, x.begin() + (r + 1) * n);
      EXPECT_EQ(out[r], static_cast<long long>(scan_argmax(row))) << "n=" << n << " r=" << r;
    }
  }
  std::vector<long long> out(2);
  EXPECT_THROW(tw::argmax_batched_cpu(std::vector<float>(5), 2, 3, out), std::invalid_argument);
}

TEST(TopkCpu, MatchesTheRepeatedScan) {
  std::mt19937 gen(13);
  for (double special : {0.0, 0.2, 1.0}) {
    for (std::size_t n : lengths()) {
      if (n > 4099) continue;
      const std::vector<float> x = draw_row(gen, n, special);
      for (int k : {1, 2, 7, 40, static_cast<int>(n)}) {
        if (k > static_cast<int>(n)) continue;
        const auto got = tw::topk_cpu(x, k);
        const std::vector<long long> want = scan_topk(x, k);
        ASSERT_EQ(got.second, want) << "n=" << n << " k=" << k << " special=" << special;
        for (int r = 0; r < k; ++r) {
          ASSERT_EQ(std::memcmp(&got.first[r], &x[static_cast<std::size_t>(want[r])], sizeof(float)), 0);
        }
      }
    }
  }
}

// Rows many times k take a one-pass filter that keeps a buffer of candidates above the k-th
// best value so far: rows that refill the buffer again and again (ascending), ties at the cut
// across refills, signed zeros, -inf only, and a NaN only after the first refill.
TEST(TopkCpu, LongRowsMatchTheRepeatedScan) {
  std::mt19937 gen(23);
  std::uniform_int_distribution<int> small(-3, 3);
  auto rows = [&](std::size_t n) {
    std::vector<std::vector<float>> out;
    out.push_back(draw_row(gen, n, 0.0));
    std::vector<float> up(n), down(n), ties(n), zeros(n), low(n, -kInf);
    for (std::size_t i = 0; i < n; ++i) {
      up[i] = static_cast<float>(i) * 0.5f;
      down[i] = -up[i];
      ties[i] = static_cast<float>(small(gen));
      zeros[i] = (i % 3 == 0) ? -0.0f : (i % 3 == 1 ? 0.0f : -1.0f);
    }
    for (auto* r : {&up, &down, &ties, &zeros, &low}) out.push_back(*r);
    std::vector<float> late_nan = draw_row(gen, n, 0.0);
    late_nan[n - 2] = kNaN;
    out.push_back(late_nan);
    std::vector<float> late_top = draw_row(gen, n, 0.0);
    late_top[n - 1] = kInf;
    late_top[n / 2] = kInf;
    out.push_back(late_top);
    return out;
  };
  for (std::size_t n : {1025, 1090, 4099, 5000, 20011}) {
    for (const std::vector<float>& x : rows(n)) {
      for (int k : {1, 7, 40, 64, 300}) {
        if (static_cast<std::size_t>(k) * 16 > n) continue;
        const auto got = tw::topk_cpu(x, k);
        const std::vector<long long> want = scan_topk(x, k);
        ASSERT_EQ(got.second, want) << "n=" << n << " k=" << k;
        for (int r = 0; r < k; ++r) {
          ASSERT_EQ(std::memcmp(&got.first[r], &x[static_cast<std::size_t>(want[r])], sizeof(float)), 0);
        }
      }
    }
  }
}

TEST(ToppCpu, IsTheShortestPrefixOfTheTopkOrder) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (std::size_t n : {1, 5, 300, 1000}) {
    std::vector<float> probs(n);
    for (auto& p : probs) p = u(gen) / static_cast<float>(n);
    for (float p : {0.05f, 0.5f, 1.0f}) {
      const auto got = tw::topp_cpu(probs, p);
      const std::vector<long long> order = scan_topk(probs, static_cast<int>(n));
      float sum = 0.0f;
      std::size_t m = 0;
      while (m < n) {
        sum += probs[static_cast<std::size_t>(order[m++])];
        if (sum >= p) break;
      }
      EXPECT_EQ(got.second, std::vector<long long>(order.begin(), order.begin() + m)) << n << " " << p;
    }
  }
}
