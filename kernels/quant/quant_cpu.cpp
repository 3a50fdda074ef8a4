// CPU references of int8 quantization and the int8 matrix products.
#include "kernels/quant/qgemm.h"
#include "kernels/quant/quantize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace tarnwick {

namespace {

// Largest |x_i|, skipping NaN, on bit patterns: for non-negative floats integer order is value
// order, and NaN patterns lie above infinity's. Branch-free, so the loop vectorises.
float absmax_of(const float* x, std::size_t n) {
  std::int32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t b;
    std::memcpy(&b, x + i, sizeof b);
    b &= 0x7fffffff;
    top = (b <= 0x7f800000 && b > top) ? b : top;
  }
  float r;
  std::memcpy(&r, &top, sizeof r);
  return r;
}

// quantize_value_host(v) without branches: NaN to 0, clamped to [-128, 128] (rounding is
// monotonic and both ends are integers, so clamping first changes nothing), rounded to the
// nearest integer with ties to even by adding and removing 1.5 * 2^23, clamped to 127.
inline signed char quantize_value_vec(float v) {
  v = v == v ? v : 0.0f;
  v = v < -128.0f ? -128.0f : v;
  v = v > 128.0f ? 128.0f : v;
  float r = (v + 12582912.0f) - 12582912.0f;
  r = r > 127.0f ? 127.0f : r;
  r = r < -127.0f ? -127.0f : r;
  return static_cast<signed char>(static_cast<int>(r));
}

}  // namespace

float quantize_int8_cpu(const float* x, std::size_t n, signed char* q) {
  const QuantScale sc = quant_scale(absmax_of(x, n));
  for (std::size_t i = 0; i < n; ++i) q[i] = quantize_value_vec((x[i] * sc.pre) * sc.inv_scale);
  return sc.scale;
}

QuantizedInt8 quantize_int8_cpu(const std::vector<float>& x) {
  QuantizedInt8 out{std::vector<signed char>(x.size()), 1.0f};
  out.scale = quantize_int8_cpu(x.data(), x.size(), out.q.data());
  return out;
}

std::vector<float> dequantize_int8_cpu(const std::vector<signed char>& q, float scale) {
  std::vector<float> out(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) out[i] = static_cast<float>(q[i]) * scale;
  return out;
}

void check_qgemm_dims(int m, int n, int k) {
  if (m < 0 || n < 0 || k < 0) throw std::invalid_argument("m, n, k must be >= 0");
  if (static_cast<long long>(m) * n * k > (1LL << 38)) throw std::invalid_argument("qgemm operands too large");
}

namespace {

// Products of two int8 values are at most 2^14 in magnitude, so 2^16 of them sum within
// int32; longer sums are carried modulo 2^32 in unsigned arithmetic, as the device's
// 32-bit accumulators wrap.
constexpr int kChunk = 1 << 16;
constexpr int kRowsA = 4;    // rows of A that share each row of B
constexpr int kRowsB = 32;   // rows of B kept hot while all rows of A pass

inline std::int32_t wrap_to_int32(std::uint32_t u) {
  std::int32_t v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

// Dot products of kRowsA rows of A (a0 .. a3) with one row of B over [k0, k1).
inline void dot4(const signed char* a0, const signed char* a1, const signed char* a2, const signed char* a3,
                 const signed char* b, int len, std::int32_t out[4]) {
  std::int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (int k = 0; k < len; ++k) {
    const std::int32_t bv = b[k];
    s0 += static_cast<std::int32_t>(a0[k]) * bv;
    s1 += static_cast<std::int32_t>(a1[k]) * bv;
    s2 += static_cast<std::int32_t>(a2[k]) * bv;
    s3 += static_cast<std::int32_t>(a3[k]) * bv;
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
}

// acc[i][j] of rows [i0, i0 + rows) against rows [j0, j1) of B, summed modulo 2^32.
void dot_block(const signed char* a, const signed char* b, int k, int i0, int rows, int j0, int j1,
               std::uint32_t* acc /* [rows][j1 - j0] */) {
  const int width = j1 - j0;
  const signed char* ar[kRowsA];
  for (int r = 0; r < kRowsA; ++r) ar[r] = a + static_cast<std::int64_t>(i0 + std::min(r, rows - 1)) * k;
  for (int k0 = 0; k0 < k; k0 += kChunk) {
    const int len = std::min(kChunk, k - k0);
    for (int j = j0; j < j1; ++j) {
      std::int32_t s[4];
      dot4(ar[0] + k0, ar[1] + k0, ar[2] + k0, ar[3] + k0, b + static_cast<std::int64_t>(j) * k + k0, len, s);
      for (int r = 0; r < rows; ++r) acc[r * width + (j - j0)] += static_cast<std::uint32_t>(s[r]);
    }
  }
}

// Integer products, then `scale(i, j, acc)` for every element, row-major.
template <typename Scale>
std::vector<float> qgemm_ref(const std::vector<signed char>& a, const std::vector<signed char>& b, int m, int n,
                             int k, Scale scale) {
  std::vector<float> c(static_cast<std::size_t>(m) * static_cast<std::size_t>(n), 0.0f);
  std::uint32_t acc[kRowsA * kRowsB];
  for (int j0 = 0; j0 < n; j0 += kRowsB) {
    const int j1 = std::min(n, j0 + kRowsB);
    for (int i0 = 0; i0 < m; i0 += kRowsA) {
      const int rows = std::min(kRowsA, m - i0);
      std::fill(acc, acc + kRowsA * kRowsB, 0u);
      dot_block(a.data(), b.data(), k, i0, rows, j0, j1, acc);
      for (int r = 0; r < rows; ++r)
        for (int j = j0; j < j1; ++j)
          c[static_cast<std::size_t>(i0 + r) * n + j] = scale(j, wrap_to_int32(acc[r * (j1 - j0) + (j - j0)]));
    }
  }
  return c;
}

void check_operands(const std::vector<signed char>& a, const std::vector<signed char>& b, int m, int n, int k) {
  check_qgemm_dims(m, n, k);
  if (a.size() < static_cast<std::uint64_t>(static_cast<std::int64_t>(m) * k) ||
      b.size() < static_cast<std::uint64_t>(static_cast<std::int64_t>(n) * k))
    throw std::invalid_argument("qgemm operand size mismatch");
}

}  // namespace

std::vector<float> qgemm_cpu(const std::vector<signed char>& a, const std::vector<signed char>& b, int m, int n,
                             int k, float sa, float sb) {
  check_operands(a, b, m, n, k);
  const float alpha = sa * sb;
  return qgemm_ref(a, b, m, n, k, [alpha](int, std::int32_t acc) { return static_cast<float>(acc) * alpha; });
}

std::vector<float> qgemm_perchannel_cpu(const std::vector<signed char>& a, const std::vector<signed char>& b,
                                        const std::vector<float>& scales, int m, int n, int k, float sa) {
  check_operands(a, b, m, n, k);
  if (scales.size() != static_cast<std::size_t>(n))
    throw std::invalid_argument("per-channel scale vector must have n entries");
  return qgemm_ref(a, b, m, n, k, [&scales, sa](int j, std::int32_t acc) {
    const float col = scales[static_cast<std::size_t>(j)] * sa;
    return col * static_cast<float>(acc);
  });
}

}  // namespace tarnwick
