// The dense CPU references on their own (host-only, linked without the device): vector loops
// and their remainders against the formulas element by element, special values, and in-place
// use where the interface allows it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "kernels/dense/activations_cpu.h"
#include "kernels/dense/rope_cpu.h"
#include "kernels/dense/softmax_cpu.h"

namespace tw = tarnwick;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

std::vector<float> draw(std::mt19937& gen, std::size_t n) {
  const float specials[] = {kNaN, kInf, -kInf, 0.0f, -0.0f, 1e-40f, 3.4e38f, -100.0f, 100.0f};
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  std::uniform_int_distribution<int> pick(0, 12);
  std::vector<float> x(n);
  for (auto& v : x) {
    const int p = pick(gen);
    v = p < 9 ? specials[p] : value(gen);
  }
  return x;
}

// Equal bits, or both NaN: which operand's NaN an operation passes on when both are NaN is
// the compiler's choice of operand order, not part of the arithmetic.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits(a) == bits(b); }

}  // namespace

TEST(ElementwiseCpu, EveryLengthMatchesTheFormulaBitForBit) {
  std::mt19937 gen(3);
  for (std::size_t n = 0; n <= 80; ++n) {
    const std::vector<float> a = draw(gen, n);
    const std::vector<float> b = draw(gen, n);
    std::vector<float> out(n);
    tw::add_cpu(a, b, out);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same(out[i], a[i] + b[i])) << n << " " << i;
    tw::mul_cpu(a, b, out);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same(out[i], a[i] * b[i])) << n << " " << i;
    tw::temperature_cpu(a, 0.7f, out);
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same(out[i], a[i] / 0.7f)) << n << " " << i;
    tw::relu_cpu(a, out);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(out[i]), bits(a[i] > 0.0f ? a[i] : 0.0f)) << n << " " << i;
    }
  }
}

TEST(ElementwiseCpu, SpecialValues) {
  const std::vector<float> x = {kNaN, -0.0f, kInf, -kInf, -100.0f};
  std::vector<float> out(x.size());
  tw::relu_cpu(x, out);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[1]), 0u);
  EXPECT_EQ(out[2], kInf);
  tw::silu_cpu(x, out);
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_EQ(out[2], kInf);
  EXPECT_EQ(bits(out[4]), 0x80000000u);  // -0.0: expf(100) overflows
  tw::sigmoid_cpu(x, out);
  EXPECT_EQ(out[2], 1.0f);
  EXPECT_EQ(out[3], 0.0f);
  EXPECT_THROW(tw::temperature_cpu({}, 0.0f, out), std::invalid_argument);
  EXPECT_THROW(tw::add_cpu(std::vector<float>(3), std::vector<float>(4), out), std::invalid_argument);
}

TEST(ElementwiseCpu, InPlace) {
  std::vector<float> x = {1.0f, -2.0f, 3.0f, -4.0f, 5.0f};
  const std::vector<float> y = x;
  tw::add_cpu(x, y, x);
  EXPECT_EQ(x, (std::vector<float>{2.0f, -4.0f, 6.0f, -8.0f, 10.0f}));
}

TEST(SoftmaxCpu, RowsMatchTheScalarReference) {
  std::mt19937 gen(5);
  for (int cols = 1; cols <= 70; ++cols) {
    const int rows = 3;
    const std::vector<float> x = draw(gen, static_cast<std::size_t>(rows * cols));
    std::vector<float> out(x.size());
    tw::softmax_cpu(x, rows, cols, out);
    for (int r = 0; r < rows; ++r) {
      const float* xr = x.data() + r * cols;
      float m = -kInf;
      for (int j = 0; j < cols; ++j) m = xr[j] > m ? xr[j] : m;
      float s = 0.0f;
      for (int j = 0; j < cols; ++j) s = s + std::exp(xr[j] - m);
      const float inv = 1.0f / s;
      for (int j = 0; j < cols; ++j) {
        ASSERT_TRUE(same(out[r * cols + j], std::exp(xr[j] - m) * inv)) << cols << " " << r;
      }
    }
  }
}

TEST(SoftmaxCpu, InfiniteEntries) {
  const std::vector<float> x = {-kInf, 1.0f, -kInf, 1.0f, -kInf, -kInf, -kInf, -kInf};
  std::vector<float> out(x.size());
  tw::softmax_cpu(x, 2, 4, out);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.5f);
  for (int j = 4; j < 8; ++j) EXPECT_TRUE(std::isnan(out[j]));
  EXPECT_THROW(tw::softmax_cpu(x, 1, 0, out), std::invalid_argument);
}

TEST(RopeCpu, KAndQShareTheAnglesAndWorkInPlace) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  const int seq = 5;
  const int dim = 8;
  std::vector<float> q(seq * dim);
  for (auto& v : q) v = value(gen);
  for (bool neox : {false, true}) {
    std::vector<float> q_out(q.size());
    std::vector<float> k_out(q.size());
    const tw::Span<const float> k(q);
    auto rope = neox ? tw::rope_neox_cpu : tw::rope_cpu;
    rope(q, &k, seq, dim, 3, 10000.0f, q_out, k_out);
    EXPECT_EQ(q_out, k_out);
    std::vector<float> alone(q.size());
    rope(q, nullptr, seq, dim, 3, 10000.0f, alone, {});
    EXPECT_EQ(alone, q_out);
    std::vector<float> in_place = q;
    rope(in_place, nullptr, seq, dim, 3, 10000.0f, in_place, {});
    EXPECT_EQ(in_place, q_out);
  }
}
