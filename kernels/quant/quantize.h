// Symmetric per-tensor int8 quantization: q = clamp(rint(x * (1 / scale)), -127, 127) with
// scale = max|x| / 127, dequantization and the quantized add.
#pragma once

#include "kernels/common/portability.cuh"

#include <cmath>
#include <cstddef>
#include <vector>

namespace tarnwick {

struct QuantizedInt8 {
  std::vector<signed char> q;
  float scale;
};

// Scale of a tensor whose largest magnitude is `absmax`, shared by the CPU reference and the
// device launchers so both quantize identically: absmax / 127, or 1 for an all-zero tensor.
// Values are quantized as (x * pre) * inv_scale.
//
// Below about 3.7e-37 the reciprocal of absmax / 127 is infinite (and the quotient itself 0
// below about 8.9e-44), which would turn every value into +-127 and zeros into NaN. Such
// tensors are first scaled by pre = 2^64, exactly (a power of two on values this small), so
// that the reciprocal is finite; their scale is the smallest float at or above absmax / 127,
// so that the levels still span the tensor and q * scale comes back to within half a level.
// For every other absmax pre is 1 and the result is bit for bit the plain rule.
struct QuantScale {
  float scale;
  float inv_scale;
  float pre;
};

inline QuantScale quant_scale(float absmax) {
  const float scale = absmax > 0.0f ? absmax / 127.0f : 1.0f;
  const float inv = 1.0f / scale;
  if (!std::isinf(inv)) return QuantScale{scale, inv, 1.0f};
  // The smallest float at or above absmax / 127 (so no value needs more than 127 levels),
  // found through the exactly scaled quotient.
  const float pre = 0x1p64f;
  const float scaled = (absmax * pre) / 127.0f;
  float stored = scaled * 0x1p-64f;
  if (stored * pre < scaled) stored = std::nextafter(stored, 1.0f);
  return QuantScale{stored, 1.0f / (stored * pre), pre};
}

QuantizedInt8 quantize_int8_cpu(const std::vector<float>& x);
// The same on n floats at x, writing q[0, n); returns the scale.
float quantize_int8_cpu(const float* x, std::size_t n, signed char* q);
std::vector<float> dequantize_int8_cpu(const std::vector<signed char>& q, float scale);

// Blocking: reduces max|x| on the stream, waits for it, then enqueues the quantization and
// the upload of the scale. n <= 0 does nothing.
void quantize_int8_launch(const float* x, signed char* q, float* scale_out, long long n,
                          unsigned long stream);
// Enqueues out = q * scale; n <= 0 does nothing.
void dequantize_int8_launch(const signed char* q, float* out, float scale, long long n,
                            unsigned long stream);
// Blocking like quantize: out, *out_scale = quantize(fma(a, sa, b * sb)).
void qadd_int8_launch(const signed char* a, const signed char* b, float sa, float sb,
                      signed char* out, float* out_scale, long long n, unsigned long stream);

}  // namespace tarnwick
