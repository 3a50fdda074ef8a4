#include "kernels/dense/rmsnorm_cpu.h"

#include "kernels/common/nan_order.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace tarnwick {
namespace {

// One row. The sum is one chain of additions in column order; the output
// loop has no chain and vectorises (the same IEEE operations lane by lane). Of x and the
// residual, the residual's NaN wins when both are NaN; a NaN sum is the first NaN term's.
template <bool kResidual>
void rmsnorm_row(const float* x, const float* r, const float* w, int cols, float eps, float* out) {
  float s = 0.0f;
  for (int j = 0; j < cols; ++j) {
    const float v = add_nan_left(kResidual ? r[j] : 0.0f, x[j]);
    const float sq = v * v;
    s = s + sq;
  }
  s = first_nan_term(s, cols, [&](int j) {
    const float v = add_nan_left(kResidual ? r[j] : 0.0f, x[j]);
    return v * v;
  });
  const float d = s / static_cast<float>(cols) + eps;
  const float inv = 1.0f / std::sqrt(d);
  for (int j = 0; j < cols; ++j) {
    const float v = add_nan_left(kResidual ? r[j] : 0.0f, x[j]);
    const float scaled = v * inv;
    out[j] = scaled * w[j];
  }
}

}  // namespace

void check_rmsnorm_shapes(Span<const float> x, Span<const float> weight, int rows, int cols,
                          const Span<const float>* residual) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  const long long n = static_cast<long long>(rows) * cols;
  if (static_cast<long long>(x.size()) != n || (residual != nullptr && residual->size() != x.size())) {
    throw std::invalid_argument("x.size() must equal rows * cols");
  }
  if (static_cast<long long>(weight.size()) != cols) {
    throw std::invalid_argument("weight.size() must equal cols");
  }
}

void rmsnorm_cpu(Span<const float> x, Span<const float> weight, int rows, int cols,
                 const Span<const float>* residual, float eps, Span<float> out) {
  check_rmsnorm_shapes(x, weight, rows, cols, residual);
  if (out.size() != x.size()) throw std::invalid_argument("out must have the size of x");
  for (int r = 0; r < rows; ++r) {
    const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    if (residual != nullptr) {
      rmsnorm_row<true>(x.data() + base, residual->data() + base, weight.data(), cols, eps,
                        out.data() + base);
    } else {
      rmsnorm_row<false>(x.data() + base, nullptr, weight.data(), cols, eps, out.data() + base);
    }
  }
}

}  // namespace tarnwick
