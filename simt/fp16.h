// 16-bit floating-point types of the CPU device: __half (IEEE binary16) and __nv_bfloat16,
// with the conversion functions and operators of cuda_fp16.h / cuda_bf16.h.
// Conversions from float round to nearest even, bit-exact; overflow gives infinity; a NaN
// becomes the canonical NaN 0x7fff (sign and payload dropped), as the sm_80 conversions give.
// Arithmetic is done in float and rounded once, as the sm_80 instructions do.
#pragma once

#include <cstdint>
#include <cstring>

#include "vector_types.h"

namespace simt {
namespace fp16 {

inline uint32_t f2u(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float u2f(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

inline uint16_t float_to_bf16_rn(float f) {
  uint32_t u = f2u(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>(0x7fffu);  // canonical NaN
  u += 0x7fffu + ((u >> 16) & 1u);
  return static_cast<uint16_t>(u >> 16);
}
inline uint16_t float_to_bf16_rz(float f) {
  uint32_t u = f2u(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>(0x7fffu);
  return static_cast<uint16_t>(u >> 16);
}
// A wider value narrowed to float with round-to-odd: the float keeps enough information for
// a second rounding to 16 bits to equal a direct rounding of the wide value (no double rounding).
inline float to_float_odd(long double x) {
  float f = static_cast<float>(x);
  if (x != x || static_cast<long double>(f) == x) return f;
  if (__builtin_fabsl(static_cast<long double>(f)) > __builtin_fabsl(x)) f = __builtin_nextafterf(f, 0.0f);
  return u2f(f2u(f) | 1u);
}
// a * b + c of 16-bit values rounded once: the product is exact in double, the sum's rounding
// error (TwoSum) makes the double round-to-odd, and to_float_odd keeps it so down to float.
inline float fma_odd(float a, float b, float c) {
  const double p = static_cast<double>(a) * b;
  double s = p + c;
  if (!__builtin_isfinite(s)) return static_cast<float>(s);
  const double bb = s - p;
  const double e = (p - (s - bb)) + (c - bb);
  uint64_t u;
  std::memcpy(&u, &s, 8);
  if (e != 0 && !(u & 1u)) s = __builtin_nextafter(s, e > 0 ? __builtin_inf() : -__builtin_inf());
  return to_float_odd(s);
}
// Float-to-integer as cvt does it: saturating, NaN gives 0.
inline int float_to_int_sat(float x) {
  if (x != x) return 0;
  if (x <= -2147483648.0f) return static_cast<int>(0x80000000u);
  if (x >= 2147483648.0f) return 0x7fffffff;
  return static_cast<int>(x);
}
inline float bf16_to_float(uint16_t h) { return u2f(static_cast<uint32_t>(h) << 16); }

inline uint16_t float_to_half_rn(float f) {
  uint32_t u = f2u(f);
  uint32_t sign = (u >> 16) & 0x8000u;
  uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return static_cast<uint16_t>(0x7fffu);  // NaN (the device's canonical NaN)
  if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds to infinity
  if (a < 0x38800000u) {                                                // subnormal or zero in half
    if (a < 0x33000000u) return static_cast<uint16_t>(sign);           // below half of the smallest subnormal
    uint32_t e = a >> 23;
    uint32_t m = (a & 0x7fffffu) | 0x800000u;
    uint32_t shift = 126u - e;  // 14 + (113 - e) ... value = m * 2^(e-150); half sub unit 2^-24
    // result = m * 2^(e - 150 + 24) = m >> (126 - e)
    uint32_t r = m >> shift;
    uint32_t rem = m & ((1u << shift) - 1u);
    uint32_t halfway = 1u << (shift - 1u);
    if (rem > halfway || (rem == halfway && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
  }
  // normal: rebias exponent 127 -> 15, keep 10 mantissa bits, round to nearest even
  uint32_t r = a - 0x38000000u;  // exponent - 112
  uint32_t lsb = (r >> 13) & 1u;
  r += 0xfffu + lsb;
  return static_cast<uint16_t>(sign | (r >> 13));
}
inline float half_to_float(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1fu;
  uint32_t m = h & 0x3ffu;
  if (e == 0) {
    if (m == 0) return u2f(sign);
    float v = static_cast<float>(m) * 5.9604644775390625e-08f;  // m * 2^-24, exact
    return sign ? -v : v;
  }
  if (e == 31) return u2f(sign | 0x7f800000u | (m << 13));
  return u2f(sign | ((e + 112u) << 23) | (m << 13));
}

}  // namespace fp16
}  // namespace simt

struct __half_raw {
  unsigned short x;
};
struct __nv_bfloat16_raw {
  unsigned short x;
};

struct __half {
  unsigned short __x;
  __half() = default;
  constexpr __half(const __half_raw& r) : __x(r.x) {}
  __half(float f) : __x(simt::fp16::float_to_half_rn(f)) {}
  __half(double f) : __x(simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(f))) {}
  __half(int v) : __x(simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(v))) {}
  __half(unsigned int v) : __x(simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(v))) {}
  __half(long long v) : __x(simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(v))) {}
  __half(unsigned long long v) : __x(simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(v))) {}
  __half(short v) : __x(simt::fp16::float_to_half_rn(static_cast<float>(v))) {}
  __half(unsigned short v) : __x(simt::fp16::float_to_half_rn(static_cast<float>(v))) {}
  operator float() const { return simt::fp16::half_to_float(__x); }
  operator __half_raw() const { return __half_raw{__x}; }
  __half& operator=(float f) {
    __x = simt::fp16::float_to_half_rn(f);
    return *this;
  }
};

struct __nv_bfloat16 {
  unsigned short __x;
  __nv_bfloat16() = default;
  constexpr __nv_bfloat16(const __nv_bfloat16_raw& r) : __x(r.x) {}
  __nv_bfloat16(float f) : __x(simt::fp16::float_to_bf16_rn(f)) {}
  __nv_bfloat16(double f) : __x(simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(f))) {}
  __nv_bfloat16(int v) : __x(simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(v))) {}
  __nv_bfloat16(unsigned int v) : __x(simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(v))) {}
  __nv_bfloat16(long long v) : __x(simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(v))) {}
  __nv_bfloat16(unsigned long long v) : __x(simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(v))) {}
  __nv_bfloat16(short v) : __x(simt::fp16::float_to_bf16_rn(static_cast<float>(v))) {}
  __nv_bfloat16(unsigned short v) : __x(simt::fp16::float_to_bf16_rn(static_cast<float>(v))) {}
  operator float() const { return simt::fp16::bf16_to_float(__x); }
  operator __nv_bfloat16_raw() const { return __nv_bfloat16_raw{__x}; }
  __nv_bfloat16& operator=(float f) {
    __x = simt::fp16::float_to_bf16_rn(f);
    return *this;
  }
};

struct __attribute__((aligned(4))) __half2 {
  __half x, y;
};
struct __attribute__((aligned(4))) __nv_bfloat162 {
  __nv_bfloat16 x, y;
};
typedef __half half;
typedef __half2 half2;
typedef __nv_bfloat16 nv_bfloat16;
typedef __nv_bfloat162 nv_bfloat162;

// ---- __half conversions
inline __half __float2half(float f) { return __half_raw{simt::fp16::float_to_half_rn(f)}; }
inline __half __float2half_rn(float f) { return __half_raw{simt::fp16::float_to_half_rn(f)}; }
inline float __half2float(__half h) { return simt::fp16::half_to_float(h.__x); }
inline __half __double2half(double d) { return __half_raw{simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(d))}; }
inline __half __int2half_rn(int v) { return __half_raw{simt::fp16::float_to_half_rn(simt::fp16::to_float_odd(v))}; }
inline int __half2int_rn(__half h) { return simt::fp16::float_to_int_sat(__builtin_rintf(__half2float(h))); }
inline int __half2int_rz(__half h) { return simt::fp16::float_to_int_sat(__builtin_truncf(__half2float(h))); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline __half __short_as_half(short u) { return __half_raw{static_cast<unsigned short>(u)}; }
inline __half2 __halves2half2(__half a, __half b) { return __half2{a, b}; }
inline __half2 __half2half2(__half a) { return __half2{a, a}; }
inline __half2 __float2half2_rn(float f) { return __half2{__float2half_rn(f), __float2half_rn(f)}; }
inline __half2 __floats2half2_rn(float a, float b) { return __half2{__float2half_rn(a), __float2half_rn(b)}; }
inline __half2 __float22half2_rn(float2 v) { return __floats2half2_rn(v.x, v.y); }
inline float2 __half22float2(__half2 h) { return float2{__half2float(h.x), __half2float(h.y)}; }
inline float __low2float(__half2 h) { return __half2float(h.x); }
inline float __high2float(__half2 h) { return __half2float(h.y); }
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }

// ---- __nv_bfloat16 conversions
inline __nv_bfloat16 __float2bfloat16(float f) { return __nv_bfloat16_raw{simt::fp16::float_to_bf16_rn(f)}; }
inline __nv_bfloat16 __float2bfloat16_rn(float f) { return __nv_bfloat16_raw{simt::fp16::float_to_bf16_rn(f)}; }
inline __nv_bfloat16 __float2bfloat16_rz(float f) { return __nv_bfloat16_raw{simt::fp16::float_to_bf16_rz(f)}; }
inline float __bfloat162float(__nv_bfloat16 h) { return simt::fp16::bf16_to_float(h.__x); }
inline __nv_bfloat16 __double2bfloat16(double d) {
  return __nv_bfloat16_raw{simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(d))};
}
inline __nv_bfloat16 __int2bfloat16_rn(int v) {
  return __nv_bfloat16_raw{simt::fp16::float_to_bf16_rn(simt::fp16::to_float_odd(v))};
}
inline int __bfloat162int_rn(__nv_bfloat16 h) { return simt::fp16::float_to_int_sat(__builtin_rintf(__bfloat162float(h))); }
inline int __bfloat162int_rz(__nv_bfloat16 h) { return simt::fp16::float_to_int_sat(__builtin_truncf(__bfloat162float(h))); }
inline unsigned short __bfloat16_as_ushort(__nv_bfloat16 h) { return h.__x; }
inline short __bfloat16_as_short(__nv_bfloat16 h) { return static_cast<short>(h.__x); }
inline __nv_bfloat16 __ushort_as_bfloat16(unsigned short u) { return __nv_bfloat16_raw{u}; }
inline __nv_bfloat16 __short_as_bfloat16(short u) { return __nv_bfloat16_raw{static_cast<unsigned short>(u)}; }
inline __nv_bfloat162 __halves2bfloat162(__nv_bfloat16 a, __nv_bfloat16 b) { return __nv_bfloat162{a, b}; }
inline __nv_bfloat162 __bfloat162bfloat162(__nv_bfloat16 a) { return __nv_bfloat162{a, a}; }
inline __nv_bfloat162 __float2bfloat162_rn(float f) {
  return __nv_bfloat162{__float2bfloat16_rn(f), __float2bfloat16_rn(f)};
}
inline __nv_bfloat162 __floats2bfloat162_rn(float a, float b) {
  return __nv_bfloat162{__float2bfloat16_rn(a), __float2bfloat16_rn(b)};
}
inline __nv_bfloat162 __float22bfloat162_rn(float2 v) { return __floats2bfloat162_rn(v.x, v.y); }
inline float2 __bfloat1622float2(__nv_bfloat162 h) { return float2{__bfloat162float(h.x), __bfloat162float(h.y)}; }
inline float __low2float(__nv_bfloat162 h) { return __bfloat162float(h.x); }
inline float __high2float(__nv_bfloat162 h) { return __bfloat162float(h.y); }
inline __nv_bfloat16 __low2bfloat16(__nv_bfloat162 h) { return h.x; }
inline __nv_bfloat16 __high2bfloat16(__nv_bfloat162 h) { return h.y; }

// ---- arithmetic and comparisons (float math, one rounding), for both types
#define SIMT_FP16_OPS(T, TO, FROM)                                                        \
  inline T operator+(T a, T b) { return FROM(TO(a) + TO(b)); }                            \
  inline T operator-(T a, T b) { return FROM(TO(a) - TO(b)); }                            \
  inline T operator*(T a, T b) { return FROM(TO(a) * TO(b)); }                            \
  inline T operator/(T a, T b) { return FROM(TO(a) / TO(b)); }                            \
  inline T operator-(T a) {                                                               \
    T r = a;                                                                              \
    r.__x ^= 0x8000u;                                                                     \
    return r;                                                                             \
  }                                                                                       \
  inline T operator+(T a) { return a; }                                                   \
  inline T& operator+=(T& a, T b) { return a = a + b; }                                   \
  inline T& operator-=(T& a, T b) { return a = a - b; }                                   \
  inline T& operator*=(T& a, T b) { return a = a * b; }                                   \
  inline T& operator/=(T& a, T b) { return a = a / b; }                                   \
  inline bool operator==(T a, T b) { return TO(a) == TO(b); }                             \
  inline bool operator!=(T a, T b) { return TO(a) != TO(b); }                             \
  inline bool operator<(T a, T b) { return TO(a) < TO(b); }                               \
  inline bool operator>(T a, T b) { return TO(a) > TO(b); }                               \
  inline bool operator<=(T a, T b) { return TO(a) <= TO(b); }                             \
  inline bool operator>=(T a, T b) { return TO(a) >= TO(b); }                             \
  inline T __hadd(T a, T b) { return a + b; }                                             \
  inline T __hsub(T a, T b) { return a - b; }                                             \
  inline T __hmul(T a, T b) { return a * b; }                                             \
  inline T __hdiv(T a, T b) { return a / b; }                                             \
  inline T __hfma(T a, T b, T c) { return FROM(simt::fp16::fma_odd(TO(a), TO(b), TO(c))); } \
  inline T __hneg(T a) { return -a; }                                                     \
  inline T __habs(T a) {                                                                  \
    T r = a;                                                                              \
    r.__x &= 0x7fffu;                                                                     \
    return r;                                                                             \
  }                                                                                       \
  inline bool __hisnan(T a) { return TO(a) != TO(a); }                                    \
  inline int __hisinf(T a) {                                                              \
    float f = TO(a);                                                                      \
    return f == __builtin_inff() ? 1 : (f == -__builtin_inff() ? -1 : 0);                 \
  }                                                                                       \
  inline T __hmax(T a, T b) {                                                             \
    float x = TO(a), y = TO(b);                                                           \
    if (x != x) return b;                                                                 \
    if (y != y) return a;                                                                 \
    if (x == y) return (a.__x & 0x8000u) ? b : a;                                         \
    return x > y ? a : b;                                                                 \
  }                                                                                       \
  inline T __hmin(T a, T b) {                                                             \
    float x = TO(a), y = TO(b);                                                           \
    if (x != x) return b;                                                                 \
    if (y != y) return a;                                                                 \
    if (x == y) return (a.__x & 0x8000u) ? a : b;                                         \
    return x < y ? a : b;                                                                 \
  }                                                                                       \
  inline bool __heq(T a, T b) { return TO(a) == TO(b); }                                  \
  inline bool __hne(T a, T b) { return TO(a) != TO(b); }                                  \
  inline bool __hlt(T a, T b) { return TO(a) < TO(b); }                                   \
  inline bool __hle(T a, T b) { return TO(a) <= TO(b); }                                  \
  inline bool __hgt(T a, T b) { return TO(a) > TO(b); }                                   \
  inline bool __hge(T a, T b) { return TO(a) >= TO(b); }

SIMT_FP16_OPS(__half, __half2float, __float2half_rn)
SIMT_FP16_OPS(__nv_bfloat16, __bfloat162float, __float2bfloat16_rn)
#undef SIMT_FP16_OPS

#define SIMT_FP16X2_OPS(T2, T)                                                              \
  inline T2 __hadd2(T2 a, T2 b) { return T2{a.x + b.x, a.y + b.y}; }                        \
  inline T2 __hsub2(T2 a, T2 b) { return T2{a.x - b.x, a.y - b.y}; }                        \
  inline T2 __hmul2(T2 a, T2 b) { return T2{a.x * b.x, a.y * b.y}; }                        \
  inline T2 __h2div(T2 a, T2 b) { return T2{a.x / b.x, a.y / b.y}; }                        \
  inline T2 __hfma2(T2 a, T2 b, T2 c) { return T2{__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y)}; } \
  inline T2 __hneg2(T2 a) { return T2{-a.x, -a.y}; }                                        \
  inline T2 __hmax2(T2 a, T2 b) { return T2{__hmax(a.x, b.x), __hmax(a.y, b.y)}; }          \
  inline T2 __hmin2(T2 a, T2 b) { return T2{__hmin(a.x, b.x), __hmin(a.y, b.y)}; }          \
  inline T2 operator+(T2 a, T2 b) { return __hadd2(a, b); }                                 \
  inline T2 operator-(T2 a, T2 b) { return __hsub2(a, b); }                                 \
  inline T2 operator*(T2 a, T2 b) { return __hmul2(a, b); }                                 \
  inline T2 operator/(T2 a, T2 b) { return __h2div(a, b); }                                 \
  inline T2& operator+=(T2& a, T2 b) { return a = a + b; }                                  \
  inline T2& operator*=(T2& a, T2 b) { return a = a * b; }

SIMT_FP16X2_OPS(__half2, __half)
SIMT_FP16X2_OPS(__nv_bfloat162, __nv_bfloat16)
#undef SIMT_FP16X2_OPS

inline __half2 __lowhigh2highlow(__half2 a) { return __half2{a.y, a.x}; }
inline __nv_bfloat162 __lowhigh2highlow(__nv_bfloat162 a) { return __nv_bfloat162{a.y, a.x}; }
inline __half hexp(__half a) { return __float2half_rn(__builtin_expf(__half2float(a))); }
inline __nv_bfloat16 hexp(__nv_bfloat16 a) { return __float2bfloat16_rn(__builtin_expf(__bfloat162float(a))); }
inline __half hsqrt(__half a) { return __float2half_rn(__builtin_sqrtf(__half2float(a))); }
inline __nv_bfloat16 hsqrt(__nv_bfloat16 a) { return __float2bfloat16_rn(__builtin_sqrtf(__bfloat162float(a))); }
