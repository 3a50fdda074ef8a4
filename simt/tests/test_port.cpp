// Portability wrappers (tensor cores, cp.async, dp4a, approximations) and device maths.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common.h"

namespace {

using simt_test::DevBuf;
using Port = simt_test::Device;
namespace port = tarnwick::port;

// ---- mma m16n8k16: fragments built from the PTX ISA's tables, independently of the wrapper.
// A (16x16, row-major) element index i of lane: row = g + 8*((i/2)%2), col = 2t + (i%2) + 8*(i/4).
// B (16x8, col-major): row = 2t + (i%2) + 8*(i/2), col = g.  C/D: row = g + 8*(i/2), col = 2t + (i%2).
template <bool Bf16>
__global__ void mma_kernel(const uint16_t* A, const uint16_t* B, const float* C, float* D) {
  const int lane = threadIdx.x, g = lane / 4, t = lane % 4;
  uint32_t a[4], b[2];
  float c[4], d[4];
  for (int r = 0; r < 4; ++r) {
    const int i0 = 2 * r, i1 = 2 * r + 1;
    auto a_at = [&](int i) {
      const int row = g + 8 * ((i / 2) % 2), col = 2 * t + (i % 2) + 8 * (i / 4);
      return static_cast<uint32_t>(A[row * 16 + col]);
    };
    a[r] = a_at(i0) | (a_at(i1) << 16);
  }
  for (int r = 0; r < 2; ++r) {
    auto b_at = [&](int i) {
      const int row = 2 * t + (i % 2) + 8 * (i / 2), col = g;
      return static_cast<uint32_t>(B[row * 8 + col]);
    };
    b[r] = b_at(2 * r) | (b_at(2 * r + 1) << 16);
  }
  for (int i = 0; i < 4; ++i) c[i] = C[(g + 8 * (i / 2)) * 8 + 2 * t + (i % 2)];
  if (Bf16) {
    port::mma_bf16_m16n8k16(d, a, b, c);
  } else {
    port::mma_f16_m16n8k16(d, a, b, c);
  }
  for (int i = 0; i < 4; ++i) D[(g + 8 * (i / 2)) * 8 + 2 * t + (i % 2)] = d[i];
}

template <bool Bf16>
void check_mma() {
  std::mt19937 rng(Bf16 ? 1 : 2);
  std::uniform_int_distribution<int> small(-8, 8);
  std::vector<uint16_t> A(256), B(128);
  std::vector<float> Af(256), Bf(128), C(128);
  // Distinct small values per position, so a wrong lane mapping changes the product; exact sums.
  for (int i = 0; i < 256; ++i) {
    float v = static_cast<float>(small(rng)) * 0.5f;
    if (Bf16) {
      A[i] = __bfloat16_as_ushort(__float2bfloat16_rn(v));
      Af[i] = __bfloat162float(__ushort_as_bfloat16(A[i]));
    } else {
      A[i] = __half_as_ushort(__float2half_rn(v));
      Af[i] = __half2float(__ushort_as_half(A[i]));
    }
  }
  for (int i = 0; i < 128; ++i) {
    float v = static_cast<float>(small(rng)) * 0.25f;
    if (Bf16) {
      B[i] = __bfloat16_as_ushort(__float2bfloat16_rn(v));
      Bf[i] = __bfloat162float(__ushort_as_bfloat16(B[i]));
    } else {
      B[i] = __half_as_ushort(__float2half_rn(v));
      Bf[i] = __half2float(__ushort_as_half(B[i]));
    }
    C[i] = static_cast<float>(i % 5) - 2.0f;
  }
  DevBuf<uint16_t> dA(256), dB(128);
  DevBuf<float> dC(128), dD(128);
  dA.upload(A);
  dB.upload(B);
  dC.upload(C);
  TW_LAUNCH(mma_kernel<Bf16>, 1, 32, 0, 0, dA.p, dB.p, dC.p, dD.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<float> D = dD.download();
  for (int m = 0; m < 16; ++m)
    for (int n = 0; n < 8; ++n) {
      float want = C[m * 8 + n];
      for (int k = 0; k < 16; ++k) want += Af[m * 16 + k] * Bf[k * 8 + n];
      EXPECT_EQ(D[m * 8 + n], want) << "row " << m << " col " << n;
    }
}

TEST_F(Port, MmaBf16LaneMappingMatchesScalarProduct) { check_mma<true>(); }
TEST_F(Port, MmaF16LaneMappingMatchesScalarProduct) { check_mma<false>(); }

// ---- wmma int8 16x16x16: C = A (row-major 16xK) * B (col-major Kx16), K = 32 in two steps.
// Each warp of each block multiplies its own tiles (warp w of block b uses tile 2b + w).
__global__ void wmma_kernel(const signed char* A, const signed char* Bt, int* C) {
  const int tile = blockIdx.x * 2 + static_cast<int>(threadIdx.x >> 5);
  port::WmmaA a;
  port::WmmaB b;
  port::WmmaAcc acc;
  port::wmma_fill(acc, 3);
  for (int k0 = 0; k0 < 32; k0 += 16) {
    port::wmma_load_a(a, A + tile * 16 * 32 + k0, 32);
    port::wmma_load_b(b, Bt + tile * 16 * 32 + k0, 32);
    port::wmma_mma(acc, a, b, acc);
    __syncwarp();
  }
  port::wmma_store(C + tile * 256, acc, 16);
}

TEST_F(Port, WmmaInt8MatchesScalarProduct) {
  const int tiles = 4;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> v(-128, 127);
  std::vector<signed char> A(tiles * 16 * 32), Bt(tiles * 16 * 32);  // Bt[n][k]
  for (auto& x : A) x = static_cast<signed char>(v(rng));
  for (auto& x : Bt) x = static_cast<signed char>(v(rng));
  DevBuf<signed char> dA(A.size()), dB(Bt.size());
  DevBuf<int> dC(tiles * 256);
  dA.upload(A);
  dB.upload(Bt);
  TW_LAUNCH(wmma_kernel, tiles / 2, 64, 0, 0, dA.p, dB.p, dC.p);
  std::vector<int> C = dC.download();
  for (int t = 0; t < tiles; ++t)
    for (int m = 0; m < 16; ++m)
      for (int n = 0; n < 16; ++n) {
        int want = 3;
        for (int k = 0; k < 32; ++k) want += A[t * 512 + m * 32 + k] * Bt[t * 512 + n * 32 + k];
        EXPECT_EQ(C[t * 256 + m * 16 + n], want) << "tile " << t;
      }
}

// ---- cp.async
template <bool Wait>
__global__ void cp_async_kernel(const float4* src, float* out) {
  __shared__ float4 stage[2][64];
  const int t = threadIdx.x;
  port::cp_async16(&stage[0][t], &src[t]);
  port::cp_async_commit();
  port::cp_async16(&stage[1][t], &src[64 + t]);
  port::cp_async_commit();
  if (Wait) port::cp_async_wait<1>();  // the first group has landed, the second may not
  __syncthreads();
  out[t] = stage[0][(t + 1) % 64].x;
  if (Wait) port::cp_async_wait<0>();
  __syncthreads();
  out[64 + t] = stage[1][(t + 1) % 64].y;
}

TEST_F(Port, CpAsyncLandsAtWaitAndAMissingWaitShows) {
  std::vector<float4> src(128);
  for (int i = 0; i < 128; ++i) src[i] = float4{static_cast<float>(i), static_cast<float>(-i), 0.0f, 0.0f};
  DevBuf<float4> dsrc(128);
  DevBuf<float> out(128);
  dsrc.upload(src);
  TW_LAUNCH(cp_async_kernel<true>, 1, 64, 0, 0, dsrc.p, out.p);
  std::vector<float> r = out.download();
  for (int t = 0; t < 64; ++t) {
    EXPECT_EQ(r[t], static_cast<float>((t + 1) % 64));
    EXPECT_EQ(r[64 + t], -static_cast<float>(64 + (t + 1) % 64));
  }
  TW_LAUNCH(cp_async_kernel<false>, 1, 64, 0, 0, dsrc.p, out.p);
  r = out.download();
  for (int t = 0; t < 128; ++t) EXPECT_TRUE(std::isnan(r[t])) << t;  // still poison
}

// 8- and 4-byte copies land at the wait of their group, each in its own bytes only.
__global__ void cp_async_narrow_kernel(const unsigned char* src, unsigned char* out) {
  __shared__ unsigned char stage[64 * 12];
  const int t = threadIdx.x;
  stage[t * 12 + 8] = 7;  // beyond both copies of this thread
  port::cp_async8(&stage[t * 12], src + t * 8);
  port::cp_async_commit();
  port::cp_async4(&stage[t * 12 + 8], src + 512 + t * 4);
  port::cp_async_commit();
  port::cp_async_wait<1>();
  __syncthreads();
  for (int i = 0; i < 8; ++i) out[t * 12 + i] = stage[((t + 1) % 64) * 12 + i];
  port::cp_async_wait<0>();
  __syncthreads();
  for (int i = 0; i < 4; ++i) out[t * 12 + 8 + i] = stage[((t + 1) % 64) * 12 + 8 + i];
}

TEST_F(Port, NarrowCpAsyncCopiesLandAtTheirWait) {
  std::vector<unsigned char> src(768);
  for (int i = 0; i < 768; ++i) src[i] = static_cast<unsigned char>(i * 7 + 1);
  DevBuf<unsigned char> dsrc(768);
  DevBuf<unsigned char> out(768);
  dsrc.upload(src);
  TW_LAUNCH(cp_async_narrow_kernel, 1, 64, 0, 0, dsrc.p, out.p);
  std::vector<unsigned char> r = out.download();
  for (int t = 0; t < 64; ++t) {
    const int u = (t + 1) % 64;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r[t * 12 + i], src[u * 8 + i]) << t;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[t * 12 + 8 + i], src[512 + u * 4 + i]) << t;
  }
}

// ---- scalar wrappers
__global__ void scalar_wrappers_kernel(const int* ia, const int* ib, int* dp, const float* x, float* y) {
  const int t = threadIdx.x;
  dp[t] = port::dp4a(ia[t], ib[t], 5);
  y[4 * t + 0] = port::ex2_approx(x[t]);
  y[4 * t + 1] = port::rsqrt_approx(x[t] + 8.0f);
  y[4 * t + 2] = port::rcp_rn(x[t] + 8.0f);
  y[4 * t + 3] = port::ldg(x + t) + port::ldg(reinterpret_cast<const float4*>(x) + 1).y;
}

TEST_F(Port, ScalarWrappers) {
  const int n = 8;
  std::vector<int> ia(n), ib(n);
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    ia[i] = static_cast<int>(0x80ff7f01u + 0x01010101u * static_cast<unsigned>(i));
    ib[i] = static_cast<int>(0x7f80ff02u - 0x00010203u * static_cast<unsigned>(i));
    x[i] = 0.75f * static_cast<float>(i) - 2.0f;
  }
  DevBuf<int> dia(n), dib(n), ddp(n);
  DevBuf<float> dx(n), dy(4 * n);
  dia.upload(ia);
  dib.upload(ib);
  dx.upload(x);
  TW_LAUNCH(scalar_wrappers_kernel, 1, n, 0, 0, dia.p, dib.p, ddp.p, dx.p, dy.p);
  std::vector<int> dp = ddp.download();
  std::vector<float> y = dy.download();
  for (int i = 0; i < n; ++i) {
    int want = 5;
    for (int k = 0; k < 4; ++k)
      want += static_cast<signed char>(ia[i] >> (8 * k)) * static_cast<signed char>(ib[i] >> (8 * k));
    EXPECT_EQ(dp[i], want);
    EXPECT_NEAR(y[4 * i + 0], std::exp2(x[i]), 1e-6f * std::exp2(x[i]));
    EXPECT_NEAR(y[4 * i + 1], 1.0f / std::sqrt(x[i] + 8.0f), 1e-6f);
    EXPECT_EQ(y[4 * i + 2], 1.0f / (x[i] + 8.0f));
    EXPECT_EQ(y[4 * i + 3], x[i] + x[5]);
  }
}

// ---- 16-bit floats: bit-exact conversions
TEST_F(Port, Bf16AndHalfConversionsRoundToNearestEven) {
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  auto from_bits = [](uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  };
  // bf16: ties to even on the 16 dropped bits
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(from_bits(0x3f808000u))), 0x3f80u);  // tie, even down
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(from_bits(0x3f818000u))), 0x3f82u);  // tie, even up
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(from_bits(0x3f808001u))), 0x3f81u);
  EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(from_bits(0x7f7fffffu))), 0x7f80u);  // overflow to inf
  EXPECT_TRUE(std::isnan(__bfloat162float(__float2bfloat16_rn(std::numeric_limits<float>::quiet_NaN()))));
  EXPECT_TRUE(std::isnan(__bfloat162float(__float2bfloat16_rn(from_bits(0x7f800001u)))));  // signalling NaN
  EXPECT_EQ(bits(__bfloat162float(__float2bfloat16_rn(-0.0f))), 0x80000000u);
  // half: normal, tie to even, overflow, subnormals
  EXPECT_EQ(__half_as_ushort(__float2half_rn(1.0f)), 0x3c00u);
  EXPECT_EQ(__half_as_ushort(__float2half_rn(65504.0f)), 0x7bffu);
  EXPECT_EQ(__half_as_ushort(__float2half_rn(65519.99f)), 0x7bffu);
  EXPECT_EQ(__half_as_ushort(__float2half_rn(65520.0f)), 0x7c00u);
  EXPECT_EQ(__half_as_ushort(__float2half_rn(1.0f + 1.0f / 2048)), 0x3c00u);   // tie, even down
  EXPECT_EQ(__half_as_ushort(__float2half_rn(1.0f + 3.0f / 2048)), 0x3c02u);   // tie, even up
  EXPECT_EQ(__half_as_ushort(__float2half_rn(5.9604645e-08f)), 0x0001u);       // smallest subnormal
  EXPECT_EQ(__half_as_ushort(__float2half_rn(2.9802322e-08f)), 0x0000u);       // half of it: tie to 0
  EXPECT_EQ(__half_as_ushort(__float2half_rn(8.940697e-08f)), 0x0002u);        // 1.5 ulp: tie to even 2
  EXPECT_EQ(__half_as_ushort(__float2half_rn(6.1035156e-05f)), 0x0400u);       // smallest normal
  EXPECT_TRUE(std::isnan(__half2float(__float2half_rn(std::numeric_limits<float>::quiet_NaN()))));
  // Narrowing a NaN gives the canonical NaN 0x7fff of either type, whatever its sign and payload.
  for (uint32_t nan : {0x7fc00000u, 0xffc00000u, 0x7f800001u, 0xff812345u, 0x7fffffffu, 0x7fa5a5a5u}) {
    const float f = from_bits(nan);
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(f)), 0x7fffu) << std::hex << nan;
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rz(f)), 0x7fffu) << std::hex << nan;
    EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(static_cast<double>(f))), 0x7fffu) << std::hex << nan;
    EXPECT_EQ(__bfloat16_as_ushort(__floats2bfloat162_rn(f, 1.0f).x), 0x7fffu) << std::hex << nan;
    EXPECT_EQ(__half_as_ushort(__float2half_rn(f)), 0x7fffu) << std::hex << nan;
  }
  // every half converts to float and back unchanged
  for (uint32_t h = 0; h < 0x10000u; ++h) {
    const uint16_t hb = static_cast<uint16_t>(h);
    const float f = __half2float(__ushort_as_half(hb));
    if (std::isnan(f)) continue;
    EXPECT_EQ(__half_as_ushort(__float2half_rn(f)), hb) << std::hex << h;
  }
  for (uint32_t h = 0; h < 0x10000u; ++h) {
    const uint16_t hb = static_cast<uint16_t>(h);
    const float f = __bfloat162float(__ushort_as_bfloat16(hb));
    if (std::isnan(f)) continue;
    EXPECT_EQ(__bfloat16_as_ushort(__float2bfloat16_rn(f)), hb) << std::hex << h;
  }
}

TEST_F(Port, DeviceMathsSemantics) {
  using tarnwick::fmaxf;
  using tarnwick::fminf;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(fmaxf(nan, 2.0f), 2.0f);
  EXPECT_EQ(fmaxf(2.0f, nan), 2.0f);
  EXPECT_FALSE(std::signbit(fmaxf(-0.0f, 0.0f)));
  EXPECT_FALSE(std::signbit(fmaxf(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(fminf(0.0f, -0.0f)));
  EXPECT_TRUE(std::signbit(fminf(-0.0f, 0.0f)));
  EXPECT_EQ(__popc(0xf0f0u), 8);
  EXPECT_EQ(__ffs(0), 0);
  EXPECT_EQ(__ffs(8), 4);
  EXPECT_EQ(__clz(0), 32);
  EXPECT_EQ(__clz(1), 31);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
  EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
  EXPECT_EQ(__uint_as_float(0x40000000u), 2.0f);
  EXPECT_EQ(max(3, 7), 7);
  EXPECT_EQ(min(3u, 7u), 3u);
  EXPECT_EQ(__fmaf_rn(1.0f + 0x1p-23f, 1.0f + 0x1p-23f, -(1.0f + 0x1p-22f)), 0x1p-46f);
  EXPECT_EQ(rsqrtf(4.0f), 0.5f);
  EXPECT_EQ(__saturatef(1.5f), 1.0f);
  EXPECT_EQ(__byte_perm(0x33221100u, 0x77665544u, 0x5140u), 0x55114400u);
}

// cvt semantics: out-of-range values saturate and NaN gives 0 (a C++ cast would be undefined).
TEST_F(Port, FloatToIntegerConversionsSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(__float2int_rz(3e9f), std::numeric_limits<int>::max());
  EXPECT_EQ(__float2int_rn(-3e9f), std::numeric_limits<int>::min());
  EXPECT_EQ(__float2int_rd(inf), std::numeric_limits<int>::max());
  EXPECT_EQ(__float2int_ru(nan), 0);
  EXPECT_EQ(__float2int_rn(2.5f), 2);
  EXPECT_EQ(__float2int_rz(-2.7f), -2);
  EXPECT_EQ(__float2uint_rn(-1.5f), 0u);
  EXPECT_EQ(__float2uint_rz(5e9f), std::numeric_limits<unsigned>::max());
  EXPECT_EQ(__float2uint_rn(nan), 0u);
  EXPECT_EQ(__float2ll_rz(1e19f), std::numeric_limits<long long>::max());
  EXPECT_EQ(__float2ll_rn(nan), 0);
  EXPECT_EQ(__double2int_rn(1e10), std::numeric_limits<int>::max());
  EXPECT_EQ(__half2int_rz(__ushort_as_half(0x7c00u)), std::numeric_limits<int>::max());  // +inf
  EXPECT_EQ(__half2int_rn(__ushort_as_half(0x7e00u)), 0);                                 // NaN
  EXPECT_EQ(__bfloat162int_rz(__ushort_as_bfloat16(0xcf80u)), std::numeric_limits<int>::min());  // -2^32
  EXPECT_EQ(__bfloat162int_rn(__ushort_as_bfloat16(0x7fc0u)), 0);                                // NaN
}

// From double and from wide integers the value is rounded once to 16 bits, not first to float.
TEST_F(Port, WideValuesRoundOnceTo16Bits) {
  const double h_above_tie = 1.0 + 0x1p-11 + 0x1p-40;  // float rounding would make it a tie
  EXPECT_EQ(__half_as_ushort(__double2half(h_above_tie)), 0x3c01u);
  EXPECT_EQ(__half_as_ushort(__double2half(-h_above_tie)), 0xbc01u);
  EXPECT_EQ(__half_as_ushort(__half(h_above_tie)), 0x3c01u);
  EXPECT_EQ(__half_as_ushort(__double2half(1.0 + 0x1p-11)), 0x3c00u);  // exact tie: even
  EXPECT_EQ(__half_as_ushort(__double2half(1e300)), 0x7c00u);
  EXPECT_EQ(__half_as_ushort(__double2half(65519.999999)), 0x7bffu);
  EXPECT_EQ(__half_as_ushort(__double2half(0x1p-25 + 0x1p-60)), 0x0001u);  // just above half the subnormal
  EXPECT_TRUE(std::isnan(__half2float(__double2half(std::nan("")))));
  const double b_above_tie = 1.0 + 0x1p-8 + 0x1p-40;
  EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(b_above_tie)), 0x3f81u);
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16(b_above_tie)), 0x3f81u);
  EXPECT_EQ(__bfloat16_as_ushort(__double2bfloat16(1e300)), 0x7f80u);
  // 2^24 + 2^16 + 1: above the bf16 tie, but a tie once rounded to float
  EXPECT_EQ(__bfloat16_as_ushort(__int2bfloat16_rn((1 << 24) + (1 << 16) + 1)), 0x4b81u);
  EXPECT_EQ(__bfloat16_as_ushort(__nv_bfloat16((1ll << 40) + (1ll << 32) + 1)), 0x5381u);
  // -(1 + 2^-10) * (1 - 2^-10) + 2050 = 2049 + 2^-20: a tie once rounded to float
  EXPECT_EQ(__half_as_ushort(__hfma(__ushort_as_half(0xbc01u), __ushort_as_half(0x3bfeu), __ushort_as_half(0x6801u))),
            0x6801u);
  EXPECT_EQ(__half_as_ushort(__hfma(__ushort_as_half(0x3c00u), __ushort_as_half(0x3c00u), __ushort_as_half(0x3c00u))),
            0x4000u);
  EXPECT_TRUE(__hisinf(__hfma(__ushort_as_half(0x7bffu), __ushort_as_half(0x4000u), __ushort_as_half(0u))));
}

__global__ void misaligned_ldg_kernel(const float* in, float* out) {
  const float4 v = port::ldg(reinterpret_cast<const float4*>(in + 1));
  out[threadIdx.x] = v.x;
}

TEST_F(Port, MisalignedVectorLoadFaults) {
  DevBuf<float> in(64), out(32);
  TW_LAUNCH(misaligned_ldg_kernel, 1, 32, 0, 0, in.p, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorMisalignedAddress);
  EXPECT_NE(simt::hooks::last_fault().find("misaligned"), std::string::npos) << simt::hooks::last_fault();
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMisalignedAddress), "misaligned address");
}

}  // namespace
