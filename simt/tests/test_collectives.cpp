// Warp collectives with full and partial masks, in converged and diverged code.
#include <cstring>
#include <type_traits>
#include <utility>

#include "common.h"

namespace {

using simt_test::DevBuf;
using Collectives = simt_test::Device;

// Names all 32 lanes. In a warp with fewer threads, such as the second warp of a 40-thread block,
// the device takes it to mean only the lanes that exist (see FullMaskInAPartialWarp).
constexpr unsigned kFull = 0xffffffffu;

// Each thread writes six shuffle results at out + 6 * threadIdx.x. v is 100 plus the thread index,
// so every result shows which thread it came from. With 64 threads the two warps must not see each
// other's values.
__global__ void shuffles_kernel(int* out, int width) {
  const int lane = threadIdx.x & 31;
  const int v = 100 + static_cast<int>(threadIdx.x);
  int* o = out + threadIdx.x * 6;
  // Source lane 5 is taken within the caller's segment of width lanes, so with width 4 it becomes
  // lane 1 of each segment.
  o[0] = __shfl_sync(kFull, v, 5, width);
  o[1] = __shfl_sync(kFull, v, lane + 37, width);  // out of range: modulo width
  o[2] = __shfl_up_sync(kFull, v, 3, width);
  o[3] = __shfl_down_sync(kFull, v, 3, width);
  o[4] = __shfl_xor_sync(kFull, v, 1, width);
  o[5] = __shfl_xor_sync(kFull, v, 16, width);
}

TEST_F(Collectives, ShufflesWithFullMaskAndEveryWidth) {
  const int threads = 64;
  for (int width : {32, 16, 8, 4, 2, 1}) {
    DevBuf<int> out(threads * 6);
    TW_LAUNCH(shuffles_kernel, 1, threads, 0, 0, out.p, width);
    std::vector<int> r = out.download();
    for (int t = 0; t < threads; ++t) {
      // seg is the first lane of the thread's width-lane segment, and val(l) is the value that
      // lane l of the same warp held. For width 8 and thread 45 (lane 13, warp0 32, seg 8) the
      // expected results are val(13), val(8 + 50 % 8) = val(10), val(10) for up 3, own for down 3
      // since 13 - 8 + 3 is not below 8, val(12) for xor 1, and own for xor 16, as lane 29 lies
      // past the segment.
      const int lane = t & 31, warp0 = t & ~31, seg = lane & ~(width - 1), own = 100 + t;
      auto val = [&](int l) { return 100 + warp0 + l; };
      SCOPED_TRACE("width " + std::to_string(width) + " thread " + std::to_string(t));
      EXPECT_EQ(r[t * 6 + 0], val(seg + (5 % width)));
      EXPECT_EQ(r[t * 6 + 1], val(seg + ((lane + 37) % width)));
      // A source outside the caller's segment, below it for up or past it for down and xor, leaves
      // the caller its own value.
      EXPECT_EQ(r[t * 6 + 2], (lane - seg) >= 3 ? val(lane - 3) : own);
      EXPECT_EQ(r[t * 6 + 3], (lane - seg) + 3 < width ? val(lane + 3) : own);
      EXPECT_EQ(r[t * 6 + 4], (lane ^ 1) < seg + width ? val(lane ^ 1) : own);
      EXPECT_EQ(r[t * 6 + 5], (lane ^ 16) < seg + width ? val(lane ^ 16) : own);
    }
  }
}

// Checks that 8-byte and float values cross a shuffle whole. The long long carries the lane both
// from bit 40 up and in its low bits, so moving only one 32-bit half would not match.
__global__ void wide_types_kernel(double* d, long long* ll, float* f) {
  const int lane = threadIdx.x & 31;
  double dv = 1.5 * lane + 1e12;
  long long lv = (static_cast<long long>(lane) << 40) | lane;
  float fv = 0.25f * lane;
  d[lane] = __shfl_xor_sync(kFull, dv, 7);
  ll[lane] = __shfl_down_sync(kFull, lv, 1);
  f[lane] = __shfl_up_sync(kFull, fv, 2);
}

TEST_F(Collectives, ShufflesOf64BitAndFloatValues) {
  DevBuf<double> d(32);
  DevBuf<long long> ll(32);
  DevBuf<float> f(32);
  TW_LAUNCH(wide_types_kernel, 1, 32, 0, 0, d.p, ll.p, f.p);
  std::vector<double> rd = d.download();
  std::vector<long long> rl = ll.download();
  std::vector<float> rf = f.download();
  for (int l = 0; l < 32; ++l) {
    EXPECT_EQ(rd[l], 1.5 * (l ^ 7) + 1e12);
    // Down by 1: lane 31 has no lane above it and keeps its own value. The up-shuffle by 2 below
    // leaves lanes 0 and 1 their own values.
    int s = l + 1 < 32 ? l + 1 : l;
    EXPECT_EQ(rl[l], (static_cast<long long>(s) << 40) | s);
    EXPECT_EQ(rf[l], 0.25f * (l >= 2 ? l - 2 : l));
  }
}

__global__ void votes_kernel(unsigned* out) {
  const int lane = threadIdx.x & 31;
  // Six results per lane. Every lane takes part in each vote, so all lanes must see the same
  // answer.
  out[lane * 6 + 0] = __ballot_sync(kFull, lane % 3 == 0);
  out[lane * 6 + 1] = __any_sync(kFull, lane == 31);
  out[lane * 6 + 2] = __all_sync(kFull, lane < 31);
  out[lane * 6 + 3] = __all_sync(kFull, lane >= 0);
  out[lane * 6 + 4] = __match_any_sync(kFull, lane / 8);
  // The key differs only in bit 40 (0 for even lanes, 1 << 40 for odd ones), so a match that
  // compared only the low 32 bits would put all lanes in one group instead of 0x55555555 and
  // 0xaaaaaaaa.
  out[lane * 6 + 5] = __match_any_sync(kFull, static_cast<unsigned long long>(lane % 2) << 40);
}

TEST_F(Collectives, VotesAndMatch) {
  DevBuf<unsigned> out(32 * 6);
  TW_LAUNCH(votes_kernel, 1, 32, 0, 0, out.p);
  std::vector<unsigned> r = out.download();
  unsigned ballot = 0;
  // Lanes 0, 3, ..., 30 satisfy lane % 3 == 0, which sets eleven bits.
  for (int l = 0; l < 32; l += 3) ballot |= 1u << l;
  for (int l = 0; l < 32; ++l) {
    EXPECT_EQ(r[l * 6 + 0], ballot);
    EXPECT_EQ(r[l * 6 + 1], 1u);
    // Lane 31 fails lane < 31, so the all-vote is 0 for every lane.
    EXPECT_EQ(r[l * 6 + 2], 0u);
    EXPECT_EQ(r[l * 6 + 3], 1u);
    // lane / 8 splits the warp into four groups of eight. Lane 13 is in group 1 and gets 0xff00.
    EXPECT_EQ(r[l * 6 + 4], 0xffu << (8 * (l / 8)));
    EXPECT_EQ(r[l * 6 + 5], (l % 2) ? 0xaaaaaaaau : 0x55555555u);
  }
}

// Lanes 0-15 and 16-31 take different branches; each half reduces with its own partial mask,
// and the odd lanes of the upper half additionally ballot among themselves.
__global__ void diverged_kernel(int* out, unsigned* ballots) {
  const int lane = threadIdx.x & 31;
  int v = lane + 1;
  if (lane < 16) {
    // A tree reduction in a 16-lane segment. After offsets 8, 4, 2 and 1 only lane 0 holds the
    // full sum 136, so the next line broadcasts it to the half.
    for (int o = 8; o > 0; o >>= 1) v += __shfl_down_sync(0x0000ffffu, v, o, 16);
    v = __shfl_sync(0x0000ffffu, v, 0, 16);
  } else {
    // Offsets below 16 never flip bit 4, so the xor butterfly keeps every partner within lanes
    // 16-31. It leaves each lane with the full sum 392 without a broadcast.
    for (int o = 8; o > 0; o >>= 1) v += __shfl_xor_sync(0xffff0000u, v, o);
    // Only the odd upper lanes call, and 0xaaaa0000 names exactly lanes 17, 19, ..., 31. Of these,
    // 25, 27, 29 and 31 pass, giving 0xaa000000.
    if (lane & 1) ballots[lane] = __ballot_sync(0xaaaa0000u, lane > 24);
  }
  // Both halves meet again here. A full-mask syncwarp needs every lane, including those of the
  // other branch.
  __syncwarp();
  out[lane] = v;
}

TEST_F(Collectives, PartialMasksInDivergedCode) {
  DevBuf<int> out(32);
  DevBuf<unsigned> ballots(32);
  TW_LAUNCH(diverged_kernel, 1, 32, 0, 0, out.p, ballots.p);
  // Synchronizing first lets a deadlock or mask fault show with its message instead of as wrong
  // values.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<int> r = out.download();
  std::vector<unsigned> b = ballots.download();
  for (int l = 0; l < 16; ++l) EXPECT_EQ(r[l], 136);  // 1 + ... + 16
  for (int l = 16; l < 32; ++l) EXPECT_EQ(r[l], 392);  // 17 + ... + 32
  for (int l = 17; l < 32; l += 2) EXPECT_EQ(b[l], 0xaa000000u);
}

// Every vote and reduction with a partial mask, from a diverged branch of the odd lanes.
__global__ void partial_votes_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  if (lane & 1) {
    const unsigned m = 0xaaaaaaaau;
    // Eight results per odd lane. The even lanes' slots stay unwritten and are not checked.
    unsigned* o = out + lane * 8;
    // Odd lanes 21 to 31 pass; bits 21, 23, ..., 31 give 0xaaa00000.
    o[0] = __ballot_sync(m, lane > 20);
    o[1] = __any_sync(m, lane == 31);
    o[2] = __all_sync(m, lane > 0);
    // Lane 31 is in the mask and fails, so the result is 0.
    o[3] = __all_sync(m, lane < 31);
    o[4] = __match_any_sync(m, lane % 3);
    // Starting pred at -1 means a pred left unwritten would not read as the expected 1.
    int pred = -1;
    // All callers pass 7, so the match succeeds, returns the whole mask and sets pred.
    o[5] = __match_all_sync(m, 7u, &pred);
    o[6] = static_cast<unsigned>(pred);
    // Odd lanes 1 to 31 sum to 256 and their maximum is 31, so each lane gets 31256.
    o[7] = __reduce_add_sync(m, lane) + __reduce_max_sync(m, lane) * 1000u;
  } else {
    // The even lanes meet at a syncwarp with the complementary mask while the odd ones are in
    // their collectives.
    __syncwarp(0x55555555u);
  }
}

TEST_F(Collectives, VotesAndReductionsWithPartialMasks) {
  DevBuf<unsigned> out(32 * 8);
  TW_LAUNCH(partial_votes_kernel, 1, 32, 0, 0, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<unsigned> r = out.download();
  unsigned sum = 0;
  for (unsigned l = 1; l < 32; l += 2) sum += l;
  for (unsigned l = 1; l < 32; l += 2) {
    const unsigned* o = &r[l * 8];
    EXPECT_EQ(o[0], 0xaaa00000u);
    EXPECT_EQ(o[1], 1u);
    EXPECT_EQ(o[2], 1u);
    EXPECT_EQ(o[3], 0u);
    unsigned same = 0;
    // Odd lanes k with k % 3 equal to l % 3; for l = 1 these are lanes 1, 7, 13, 19, 25 and 31.
    for (unsigned k = 1; k < 32; k += 2)
      if (k % 3 == l % 3) same |= 1u << k;
    EXPECT_EQ(o[4], same);
    EXPECT_EQ(o[5], 0xaaaaaaaau);
    EXPECT_EQ(o[6], 1u);
    EXPECT_EQ(o[7], sum + 31000u);
  }
}

__global__ void syncwarp_partial_kernel(int* out) {
  __shared__ int s[32];
  const int lane = threadIdx.x;
  // Only lanes 0, 4, ..., 28 run, and 0x11111111 names exactly them (bit 0 of each hex digit).
  if (lane % 4 == 0) {
    s[lane] = lane * 10;
    // Each writer reaches the syncwarp before any of them reads, so lane l reads the slot lane l +
    // 4 wrote. Lane 28 wraps to lane 0 and reads 0.
    __syncwarp(0x11111111u);
    out[lane] = s[(lane + 4) % 32];
  }
}

TEST_F(Collectives, SyncwarpWithPartialMask) {
  DevBuf<int> out(32);
  TW_LAUNCH(syncwarp_partial_kernel, 1, 32, 0, 0, out.p);
  std::vector<int> r = out.download();
  for (int l = 0; l < 32; l += 4) EXPECT_EQ(r[l], ((l + 4) % 32) * 10);
}

__global__ void reduce_intrinsics_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  out[0 * 32 + lane] = __reduce_add_sync(kFull, lane);
  out[1 * 32 + lane] = __reduce_max_sync(kFull, lane * 3);
  out[2 * 32 + lane] = static_cast<unsigned>(__reduce_min_sync(kFull, static_cast<int>(lane) - 5));
  out[3 * 32 + lane] = __reduce_or_sync(kFull, 1u << lane);
  out[4 * 32 + lane] = __activemask();
}

TEST_F(Collectives, ReductionsAndActiveMask) {
  DevBuf<unsigned> out(5 * 32);
  TW_LAUNCH(reduce_intrinsics_kernel, 1, 32, 0, 0, out.p);
  std::vector<unsigned> r = out.download();
  for (int l = 0; l < 32; ++l) {
    // 0 + 1 + ... + 31 = 496, and the max is 31 * 3 = 93. The signed min is 0 - 5 = -5. The or of
    // every lane's own bit and the active mask of converged code are both all ones.
    EXPECT_EQ(r[l], 496u);
    EXPECT_EQ(r[32 + l], 93u);
    EXPECT_EQ(static_cast<int>(r[64 + l]), -5);
    EXPECT_EQ(r[96 + l], 0xffffffffu);
    EXPECT_EQ(r[128 + l], 0xffffffffu);
  }
}

// A block of 40 threads: its second warp has 8 lanes; a full mask names only those.
__global__ void partial_warp_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  // Warp 1 holds threads 32-39 as lanes 0-7, so its ballot with the full mask is 0xff.
  out[2 * threadIdx.x] = __ballot_sync(kFull, 1);
  // Lane 7 exists in both warps, so every thread receives 7 * 2 = 14.
  out[2 * threadIdx.x + 1] = __shfl_sync(kFull, lane * 2, 7);
}

TEST_F(Collectives, FullMaskInAPartialWarp) {
  DevBuf<unsigned> out(80);
  TW_LAUNCH(partial_warp_kernel, 1, 40, 0, 0, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<unsigned> r = out.download();
  for (int t = 0; t < 40; ++t) {
    EXPECT_EQ(r[2 * t], t < 32 ? 0xffffffffu : 0xffu);
    EXPECT_EQ(r[2 * t + 1], 14u);
  }
}

__global__ void missing_lane_kernel(int* out) {
  const int lane = threadIdx.x & 31;
  if (lane == 7) return;  // lane 7 exits, the others wait for it
  out[lane] = __shfl_sync(kFull, lane, 0);
}

TEST_F(Collectives, LaneNamedInMaskThatNeverArrivesIsADeadlock) {
  DevBuf<int> out(32);
  TW_LAUNCH(missing_lane_kernel, 1, 32, 0, 0, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  const std::string f = simt::hooks::last_fault();
  EXPECT_NE(f.find("deadlock"), std::string::npos) << f;
  // The fault lists the lanes that exited as a mask: lane 7 is bit 7, 0x00000080.
  EXPECT_NE(f.find("0x00000080 exited"), std::string::npos) << f;
}

// Mask 0x1 names lane 0 alone, so lanes 1-31 call a shuffle whose mask leaves them out.
__global__ void lane_not_in_mask_kernel(int* out) { out[threadIdx.x] = __shfl_sync(0x1u, 1, 0); }

TEST_F(Collectives, CallerOutsideItsMaskIsAFault) {
  DevBuf<int> out(32);
  TW_LAUNCH(lane_not_in_mask_kernel, 1, 32, 0, 0, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(simt::hooks::last_fault().find("not in its mask"), std::string::npos);
}

// Many warps, many shuffles, barriers in between: a block-wide sum as row kernels do it.
__global__ void block_reduce_kernel(const float* in, float* out, int n) {
  // One slot per warp: 1024 threads give exactly 32 warps.
  __shared__ float partial[32];
  float v = 0.0f;
  // With n = 3000 and 1024 threads, threads 0-951 add three values and the rest add two.
  for (int i = threadIdx.x; i < n; i += blockDim.x) v += in[blockIdx.x * n + i];
  // After offsets 16 down to 1, lane 0 of each warp holds its warp's sum; the other lanes hold
  // partial sums.
  for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(kFull, v, o);
  if ((threadIdx.x & 31) == 0) partial[threadIdx.x >> 5] = v;
  // Warp 0 reads the slots of every warp below, so all writes must be done first.
  __syncthreads();
  if (threadIdx.x < 32) {
    // Lanes past the warp count take 0, so for blocks under 1024 threads the unwritten slots are
    // not added.
    v = threadIdx.x < (blockDim.x >> 5) ? partial[threadIdx.x] : 0.0f;
    for (int o = 16; o > 0; o >>= 1) v += __shfl_down_sync(kFull, v, o);
    if (threadIdx.x == 0) out[blockIdx.x] = v;
  }
}

TEST_F(Collectives, BlockReduceWith1024Threads) {
  const int rows = 5, n = 3000;
  std::vector<float> h(rows * n);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<float>(i % 13);
  DevBuf<float> in(h.size()), out(rows);
  in.upload(h);
  TW_LAUNCH(block_reduce_kernel, rows, 1024, 0, 0, in.p, out.p, n);
  std::vector<float> r = out.download();
  for (int row = 0; row < rows; ++row) {
    double want = 0;
    for (int i = 0; i < n; ++i) want += h[row * n + i];
    // Inputs are 0-12, so a row sums to at most 36000. Every partial sum is then an integer below
    // 2^24 and exact in float, whatever the order, which lets the test compare exactly.
    EXPECT_EQ(r[row], static_cast<float>(want));
  }
}

// shfl.sync uses only the low five bits of a lane offset or lane mask.
__global__ void wide_offsets_kernel(int* out) {
  const int lane = threadIdx.x & 31;
  const int v = 100 + lane;
  out[lane * 3 + 0] = __shfl_down_sync(kFull, v, 33);  // as 1
  out[lane * 3 + 1] = __shfl_up_sync(kFull, v, 34);    // as 2
  out[lane * 3 + 2] = __shfl_xor_sync(kFull, v, 35);   // as 3
}

TEST_F(Collectives, ShuffleOffsetsUseTheLowFiveBits) {
  DevBuf<int> out(32 * 3);
  TW_LAUNCH(wide_offsets_kernel, 1, 32, 0, 0, out.p);
  std::vector<int> r = out.download();
  for (int l = 0; l < 32; ++l) {
    // Offset 33 acts as 1, so lane 31 keeps its own value. Lanes 0 and 1 keep theirs in the
    // up-shuffle by 2.
    EXPECT_EQ(r[l * 3 + 0], 100 + (l + 1 < 32 ? l + 1 : l)) << l;
    EXPECT_EQ(r[l * 3 + 1], 100 + (l >= 2 ? l - 2 : l)) << l;
    EXPECT_EQ(r[l * 3 + 2], 100 + (l ^ 3)) << l;
  }
}

// Reading a lane that takes no part in the shuffle (outside the mask, or beyond the block) is
// undefined on the device; it reads as poison rather than as the caller's own value.
__global__ void absent_source_kernel(int* out) {
  const int lane = threadIdx.x & 31;
  if (lane < 16) out[lane] = __shfl_down_sync(0x0000ffffu, lane, 8);  // lanes 8-15 read 16-23
  out[16 + lane] = __shfl_down_sync(kFull, lane, 16);                 // 20 threads: lanes 4-15 read 20-31
}

TEST_F(Collectives, SourceLaneOutsideTheShuffleReadsPoison) {
  // 16 slots for the first shuffle, plus 20 (one per thread) for the second.
  DevBuf<int> out(36);
  // 20 threads: lanes 20-31 of the warp do not exist.
  TW_LAUNCH(absent_source_kernel, 1, 20, 0, 0, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<int> r = out.download();
  // Lanes 0-7 read lanes 8-15, which are in the mask.
  for (int l = 0; l < 8; ++l) EXPECT_EQ(r[l], l + 8);
  for (int l = 8; l < 16; ++l) EXPECT_EQ(r[l], -1) << l;  // poison, not the lane's own value
  // Lanes 0-3 read lanes 16-19, which exist.
  for (int l = 0; l < 4; ++l) EXPECT_EQ(r[16 + l], l + 16);
  for (int l = 4; l < 16; ++l) EXPECT_EQ(r[16 + l], -1) << l;
  for (int l = 16; l < 20; ++l) EXPECT_EQ(r[16 + l], l) << l;  // beyond the segment: own value
}

// Lanes 0-15 call a shuffle and lanes 16-31 a ballot, both with the full mask. Each half therefore
// names lanes that are waiting in a different collective.
__global__ void mixed_collectives_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  if (lane < 16) {
    out[lane] = __shfl_sync(kFull, lane, 0);
  } else {
    out[lane] = __ballot_sync(kFull, 1);
  }
}

TEST_F(Collectives, LanesMeetingInDifferentCollectivesAreAFault) {
  DevBuf<unsigned> out(32);
  TW_LAUNCH(mixed_collectives_kernel, 1, 32, 0, 0, out.p);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_NE(simt::hooks::last_fault().find("different collectives"), std::string::npos) << simt::hooks::last_fault();
}

// Detection idiom: CanShuffle<T> is true only if __shfl_sync(0u, value of T, 0) forms a valid
// call. The test below uses it to check which value types the shuffle overloads accept.
template <class T, class = void>
struct CanShuffle : std::false_type {};
template <class T>
struct CanShuffle<T, std::void_t<decltype(__shfl_sync(0u, std::declval<T>(), 0))>> : std::true_type {};

TEST_F(Collectives, ShufflesTakeTheTypesCudaOverloads) {
  EXPECT_TRUE(CanShuffle<float>::value);
  EXPECT_TRUE(CanShuffle<unsigned long long>::value);
  EXPECT_TRUE(CanShuffle<__nv_bfloat162>::value);
  EXPECT_FALSE(CanShuffle<float2>::value);  // not a CUDA overload: nvcc rejects it
  EXPECT_FALSE(CanShuffle<int2>::value);
  // Narrow integers promote to int, as overload resolution does under nvcc.
  EXPECT_TRUE((std::is_same<decltype(__shfl_sync(0u, static_cast<short>(1), 0)), int>::value));
  EXPECT_TRUE((std::is_same<decltype(__shfl_xor_sync(0u, true, 1)), int>::value));
}

// The collectives not covered above, each from a diverged branch with a partial mask.
__global__ void partial_rest_kernel(unsigned* out) {
  const unsigned lane = threadIdx.x & 31;
  unsigned* o = out + lane * 6;
  // Lanes 8-23, named by 0x00ffff00, take the collectives; the rest meet at a syncwarp with the
  // complement mask.
  if (lane >= 8 && lane < 24) {
    const unsigned m = 0x00ffff00u;
    // Width 8 splits the mask into segments 8-15 and 16-23. Lanes at position 4 or more in their
    // segment read lane - 4, and the others keep their own value, so lane 13 reads 9 and lane 17
    // keeps 17.
    o[0] = __shfl_up_sync(m, lane, 4, 8);  // segments of 8: lanes 8-15 and 16-23
    // The min over lanes 8-23 of lane + 100 is 108. Of 20 - lane it is 20 - 23 = -3, which needs
    // the signed overload.
    o[1] = __reduce_min_sync(m, lane + 100);
    o[2] = static_cast<unsigned>(__reduce_min_sync(m, 20 - static_cast<int>(lane)));
    // Lanes 8 (0b01000) and 16 (0b10000) share no bit, so the and keeps only 0x100.
    o[3] = __reduce_and_sync(m, lane | 0x100u);
    o[4] = __reduce_xor_sync(m, lane);
    int pred = -1;
    // The key is 0 for lanes 8-15 and 1 for lanes 16-23, so the match fails. It returns 0 and sets
    // pred to 0, and the or adds nothing.
    o[5] = __match_all_sync(m, lane / 16, &pred) | (pred ? 1u : 0u);
  } else {
    __syncwarp(0xff0000ffu);
  }
}

TEST_F(Collectives, RemainingCollectivesWithPartialMasks) {
  DevBuf<unsigned> out(32 * 6);
  TW_LAUNCH(partial_rest_kernel, 1, 32, 0, 0, out.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess) << simt::hooks::last_fault();
  std::vector<unsigned> r = out.download();
  unsigned x = 0;
  for (unsigned l = 8; l < 24; ++l) x ^= l;
  for (unsigned l = 8; l < 24; ++l) {
    const unsigned* o = &r[l * 6];
    EXPECT_EQ(o[0], (l & 7) >= 4 ? l - 4 : l) << l;
    EXPECT_EQ(o[1], 108u);
    EXPECT_EQ(static_cast<int>(o[2]), -3);
    EXPECT_EQ(o[3], 0x100u);
    EXPECT_EQ(o[4], x);
    EXPECT_EQ(o[5], 0u);  // lanes 8-15 hold 0, lanes 16-23 hold 1: no match, pred 0
  }
}

}  // namespace
