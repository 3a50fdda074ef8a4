#include "kernels/dense/softmax_cpu.h"

#include "kernels/common/nan_order.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarnwick {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

using Floats = float __attribute__((vector_size(16)));

// The largest entry under the ordered comparison, -inf when every entry is NaN or -inf.
// Kept per lane (compares and selects, four independent chains); the maximum of a set is the
// same in any order, except that a zero maximum may come out as -0 or +0, and x - m is the
// same either way.
float row_max(const float* x, int n) {
  constexpr int kLanes = 4;
  constexpr int kGroups = 4;
  Floats lane[kGroups];
  for (int g = 0; g < kGroups; ++g) lane[g] = Floats{kNegInf, kNegInf, kNegInf, kNegInf};
  int j = 0;
  for (; j + kLanes * kGroups <= n; j += kLanes * kGroups) {
    for (int g = 0; g < kGroups; ++g) {
      Floats v;
      std::memcpy(&v, x + j + g * kLanes, sizeof v);
      lane[g] = v > lane[g] ? v : lane[g];
    }
  }
  float m = kNegInf;
  for (int g = 0; g < kGroups; ++g) {
    for (int l = 0; l < kLanes; ++l) m = lane[g][l] > m ? lane[g][l] : m;
  }
  for (; j < n; ++j) m = x[j] > m ? x[j] : m;
  return m;
}

}  // namespace

void check_softmax_shapes(Span<const float> x, int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (static_cast<long long>(x.size()) != static_cast<long long>(rows) * cols) {
    throw std::invalid_argument("x.size() must equal rows * cols");
  }
}

void softmax_cpu(Span<const float> x, int rows, int cols, Span<float> out) {
  check_softmax_shapes(x, rows, cols);
  if (out.size() != x.size()) throw std::invalid_argument("out must have the size of x");
  for (int r = 0; r < rows; ++r) {
    const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    const float* xr = x.data() + base;
    float* o = out.data() + base;
    const float m = row_max(xr, cols);
    // Each exponential once, kept in the output; the sum is one chain in column order.
    float s = 0.0f;
    for (int j = 0; j < cols; ++j) {
      const float e = std::exp(xr[j] - m);
      o[j] = e;
      s = s + e;
    }
    s = first_nan_term(s, cols, [o](int j) { return o[j]; });
    const float inv = 1.0f / s;
    // A NaN exponential passes on its own NaN, also when inv is NaN (see nan_order.h).
    for (int j = 0; j < cols; ++j) {
      const float e = o[j];
      o[j] = e != e ? e : e * inv;
    }
  }
}

}  // namespace tarnwick
