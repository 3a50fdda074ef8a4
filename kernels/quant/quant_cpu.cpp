// CPU references of int8 quantization.
#include "kernels/quant/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

QuantizedInt8 quantize_int8_cpu(const std::vector<float>& x) {
  float absmax = 0.0f;
  for (const float v : x) absmax = std::fmax(absmax, std::fabs(v));  // NaN is skipped
  const QuantScale sc = quant_scale(absmax);
  QuantizedInt8 out{std::vector<signed char>(x.size()), sc.scale};
  for (std::size_t i = 0; i < x.size(); ++i) out.q[i] = quantize_value_host((x[i] * sc.pre) * sc.inv_scale);
  return out;
}

std::vector<float> dequantize_int8_cpu(const std::vector<signed char>& q, float scale) {
  std::vector<float> out(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) out[i] = static_cast<float>(q[i]) * scale;
  return out;
}

}  // namespace tarnwick
