#include "kernels/dense/layernorm_cpu.h"

#include "kernels/common/nan_order.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace tarnwick {

void check_layernorm_shapes(Span<const float> x, Span<const float> gamma, Span<const float> beta,
                            int rows, int cols) {
  if (rows < 0 || cols <= 0) throw std::invalid_argument("rows must be >= 0 and cols must be > 0");
  if (static_cast<long long>(x.size()) != static_cast<long long>(rows) * cols) {
    throw std::invalid_argument("x.size() must equal rows * cols");
  }
  if (static_cast<long long>(gamma.size()) != cols || static_cast<long long>(beta.size()) != cols) {
    throw std::invalid_argument("weight and bias must have length cols");
  }
}

void layernorm_cpu(Span<const float> x, Span<const float> gamma, Span<const float> beta, int rows,
                   int cols, float eps, Span<float> out) {
  check_layernorm_shapes(x, gamma, beta, rows, cols);
  if (out.size() != x.size()) throw std::invalid_argument("out must have the size of x");
  const float fcols = static_cast<float>(cols);
  const float* g = gamma.data();
  const float* b = beta.data();
  for (int r = 0; r < rows; ++r) {
    const std::size_t base = static_cast<std::size_t>(r) * static_cast<std::size_t>(cols);
    const float* xr = x.data() + base;
    float* o = out.data() + base;
    // Both sums are chains of additions in column order (a NaN sum of the
    // non-negative squares is its first NaN term's, see nan_order.h); the output loop has no
    // chain and vectorises.
    float s = 0.0f;
    for (int j = 0; j < cols; ++j) s = s + xr[j];
    const float mean = s / fcols;
    float q = 0.0f;
    for (int j = 0; j < cols; ++j) {
      const float d = xr[j] - mean;
      const float sq = d * d;
      q = q + sq;
    }
    q = first_nan_term(q, cols, [xr, mean](int j) {
      const float d = xr[j] - mean;
      return d * d;
    });
    const float var = q / fcols;
    const float inv = 1.0f / std::sqrt(var + eps);
    for (int j = 0; j < cols; ++j) {
      const float n = (xr[j] - mean) * inv;
      const float scaled = n * g[j];
      o[j] = scaled + b[j];
    }
  }
}

}  // namespace tarnwick
