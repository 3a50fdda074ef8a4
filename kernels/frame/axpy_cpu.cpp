#include "kernels/frame/axpy_cpu.h"

#include <cstddef>
#include <stdexcept>

namespace tarnwick {

void axpy_cpu(Span<const float> x, float a, float b, Span<float> out) {
  if (out.size() != x.size()) throw std::invalid_argument("out must have the size of x");
  const float* in = x.data();
  float* y = out.data();
  // No chain between elements: the loop vectorises, lane by lane the same two roundings.
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float prod = in[i] * a;
    y[i] = prod + b;
  }
}

}  // namespace tarnwick
