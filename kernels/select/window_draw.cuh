// Device pieces of the windowed samplers, shared by the single-row kernels and their
// batched twins: window weights, the row statistics of one block, the checkpointed prefix
// scan and every method's keep-and-draw rule over a sorted window.
//
// A window is the w best keys of a row in descending key order, sorted; its weights are
// e_j = 2^((s_j - s_0) * log2 e) with the fast exponential, unnormalised (e_0 = 1). A rule
// either draws a window position or refuses the window when its kept set may reach past it
// (only while the window is shorter than the row).
#pragma once

#include "kernels/common/portability.cuh"
#include "kernels/common/reduce.cuh"
#include "kernels/select/sampling_rules.cuh"
#include "kernels/select/select_common.cuh"

namespace tarnwick {

constexpr float kLog2e = 1.4426950f;
// "No neighbour" deviation of the typical rule's run.
constexpr float kNoNeighbour = 1.0e30f;
// Checkpoints of the serial scan: one per J blocks of 32 weights, at most this many.
constexpr int kMaxCheckpoints = 8192;

__device__ __forceinline__ float window_weight(float s, float s0) {
  return port::ex2_approx((s - s0) * kLog2e);
}

// ---- checkpoint geometry (host and device): W = ceil(w / 32) blocks, J = ceil(W / 8192)
// blocks per checkpoint, ceil(W / J) checkpoint floats of dynamic shared memory.
__host__ __device__ inline int checkpoint_blocks(int w) { return (w + 31) / 32; }
__host__ __device__ inline int checkpoint_stride(int w) {
  const int W = checkpoint_blocks(w);
  const int J = (W + kMaxCheckpoints - 1) / kMaxCheckpoints;
  return J < 1 ? 1 : J;
}
__host__ __device__ inline unsigned checkpoint_smem_bytes(int w) {
  const int W = checkpoint_blocks(w);
  const int J = checkpoint_stride(w);
  return 4u * static_cast<unsigned>((W + J - 1) / J);
}

struct Checkpoints {
  float* sums;  // sums[i]: running sum of the first (i + 1) * 32 * stride weights
  int stride;   // J
  int count;
};

__device__ __forceinline__ Checkpoints make_checkpoints(int w) {
  return Checkpoints{port::dynamic_smem<float>(), checkpoint_stride(w), 0};
}

// Running single-precision sum of wt[0, w) in order. `before(e)` ends the prefix before a
// position, `after(run)` ends it after adding one. Returns the positions taken; *full tells
// whether the scan reached w without stopping. Every J-th completed block of 32 leaves a
// checkpoint, so no checkpoint lies beyond the positions taken.
template <typename Before, typename After>
__device__ int scan_window(const float* wt, int w, Checkpoints& cp, Before before, After after,
                           float* run_out, bool* full) {
  float run = 0.0f;
  int j = 0;
  for (int b = 0; j < w; ++b) {
    const int end = (w - j < 32) ? w : j + 32;
    const bool whole = end - j == 32;
    for (; j < end; ++j) {
      const float e = wt[j];
      if (before(e)) {
        *run_out = run;
        *full = false;
        return j;
      }
      run = run + e;
      if (after(run)) {
        *run_out = run;
        *full = false;
        return j + 1;
      }
    }
    if (whole && (b + 1) % cp.stride == 0) cp.sums[cp.count++] = run;
  }
  *run_out = run;
  *full = true;
  return w;
}

// First of the c leading positions whose running sum reaches target, else c - 1; resumes
// from the last checkpoint below target, which gives the sums of one sequential scan.
__device__ inline int draw_window(const float* wt, int c, const Checkpoints& cp, float target) {
  int start = 0;
  float run = 0.0f;
  if (cp.count > 0 && cp.sums[0] < target) {
    int lo = 0;
    int hi = cp.count - 1;
    while (lo < hi) {
      const int mid = (lo + hi + 1) / 2;
      if (cp.sums[mid] < target) lo = mid; else hi = mid - 1;
    }
    start = (lo + 1) * 32 * cp.stride;
    run = cp.sums[lo];
  }
  for (int j = start; j < c; ++j) {
    run = run + wt[j];
    if (run >= target) return j;
  }
  return c - 1;
}

// Result of a rule over one window: the drawn position, or -1 with the mass that the
// refused window held (the caller widens the window).
struct WindowDraw {
  int pos;
  float mass;
};

// Top-p: the nucleus ends at the first running sum that reaches need = p * T.
__device__ inline WindowDraw topp_window(const float* wt, int w, int n, float need, float u,
                                         Checkpoints& cp) {
  float run = 0.0f;
  bool full = false;
  const int c = scan_window(
      wt, w, cp, [](float) { return false; }, [need](float r) { return r >= need; }, &run, &full);
  if (full && w < n) return WindowDraw{-1, run};
  return WindowDraw{draw_window(wt, c, cp, run * u), 0.0f};
}

// Min-p, top-a, eta, n-sigma and mirostat: the prefix before the first weight below thr (a
// NaN weight is not below it). No kept position draws the first one.
__device__ inline WindowDraw prefix_window(const float* wt, int w, int n, float thr, float u,
                                           Checkpoints& cp) {
  float run = 0.0f;
  bool full = false;
  const int c = scan_window(
      wt, w, cp, [thr](float e) { return e < thr; }, [](float) { return false; }, &run, &full);
  if (full && w < n) return WindowDraw{-1, run};
  if (c == 0) return WindowDraw{0, 0.0f};
  return WindowDraw{draw_window(wt, c, cp, run * u), 0.0f};
}

// Top-k: the whole window.
__device__ inline int topk_window(const float* wt, int k, float u, Checkpoints& cp) {
  float run = 0.0f;
  bool full = false;
  scan_window(wt, k, cp, [](float) { return false; }, [](float) { return false; }, &run, &full);
  return draw_window(wt, k, cp, run * u);
}

// Typical: a run grown from the position whose deviation |ln e - E| is smallest (E = S / T)
// until its mass reaches typical * T. A neighbour is taken only where one exists: a
// zero-weight neighbour's deviation is +inf, above any sentinel. A run that reaches the
// window's end refuses a window shorter than the row.
__device__ inline WindowDraw typical_window(const float* wt, int w, int n, float total, float s,
                                            float typical, float u) {
  const float E = s / total;
  auto dev = [wt, E](int j) { return fabsf(logf(wt[j]) - E); };
  int c = 0;
  if (w >= 2) {
    float best = dev(0);
    for (int j = 1; j < w; ++j) {
      const float d = dev(j);
      // A NaN deviation never replaces; a NaN first one keeps position 0.
      if (d < best) {
        best = d;
        c = j;
      }
    }
  }
  const float need = total * typical;
  int lo = c;
  int hi = c;
  float mass = wt[c];
  while (mass < need) {
    const bool left = lo >= 1;
    const bool right = hi < w - 1;
    if (!left && !right) break;
    const float dl = left ? dev(lo - 1) : kNoNeighbour;
    const float dr = right ? dev(hi + 1) : kNoNeighbour;
    bool take_right;
    if (left && right) {
      take_right = dl > dr || dl != dl || dr != dr;
    } else {
      take_right = right;
    }
    if (take_right) {
      ++hi;
      mass = mass + wt[hi];
    } else {
      --lo;
      mass = mass + wt[lo];
    }
  }
  if (w < n && hi == w - 1) return WindowDraw{-1, mass};
  const float target = mass * u;
  float run = 0.0f;
  for (int j = lo; j <= hi; ++j) {
    run = run + wt[j];
    if (run >= target) return WindowDraw{j, 0.0f};
  }
  return WindowDraw{hi, 0.0f};
}

// Tail-free: the prefix cut at the first second difference below (1 - z) * dmax, dmax the
// window's largest one. A cut that does not fall inside the window refuses it.
__device__ inline WindowDraw tfs_window(const float* wt, int w, int n, float z, float u) {
  auto second = [wt](int j) {
    const float twice = wt[j + 1] + wt[j + 1];
    return fabsf((twice - wt[j]) - wt[j + 2]);
  };
  float dmax = 0.0f;
  for (int j = 0; j + 2 < w; ++j) {
    const float d = second(j);
    if (d > dmax) dmax = d;
  }
  int K = w;
  if (dmax > 0.0f) {
    const float thr = (1.0f - z) * dmax;
    for (int i = 0; i + 2 < w; ++i) {
      if (second(i) < thr) {
        K = i + 2;
        break;
      }
    }
  }
  if (K >= w && w < n) return WindowDraw{-1, 0.0f};
  const int c = K < 1 ? 1 : (K > w ? w : K);
  float mass = 0.0f;
  for (int j = 0; j < c; ++j) mass = mass + wt[j];
  const float target = mass * u;
  float run = 0.0f;
  for (int j = 0; j < c; ++j) {
    run = run + wt[j];
    if (run >= target) return WindowDraw{j, 0.0f};
  }
  return WindowDraw{c - 1, 0.0f};
}

// XTC over the whole row: drop the top_n best (at most w - 1) when the decision draw falls
// below the probability, draw from the rest.
__device__ inline int xtc_window(const float* wt, int w, int top_n, float probability,
                                 unsigned long long seed) {
  const int drop = xtc_first_kept(top_n, probability, w, seed);
  float mass = 0.0f;
  for (int j = drop; j < w; ++j) mass = mass + wt[j];
  const float target = mass * seed_uniform(seed);
  float run = 0.0f;
  for (int j = drop; j < w; ++j) {
    run = run + wt[j];
    if (run >= target) return j;
  }
  return w - 1;
}

// ---- thresholds of the prefix rules, in single precision from the row statistics.

__device__ inline float eta_threshold(float total, float s, float eta) {
  const float h = logf(total) - s / total;
  return total * (fminf(1.0f, expf(-h)) * eta);
}

__device__ inline float nsigma_weight_threshold(double s1, double s2, int n, float nsigma) {
  const double mean = s1 / static_cast<double>(n);
  double var = s2 / static_cast<double>(n) - mean * mean;
  if (!(var > 0.0)) var = 0.0;
  const float meanf = static_cast<float>(mean);
  const float sigmaf = static_cast<float>(sqrt(var));
  return expf(meanf - __fmul_rn(nsigma, sigmaf));
}

__device__ inline float mirostat_weight_threshold(float total, float mu) {
  return total * port::ex2_approx(-mu);
}

// ---- one block's share of the row statistics over positions first, first + stride, ...
// below n. Warp shuffles, then thread 0 combines the eight warps in order; the results are
// meaningful in thread 0 only. Blocks of 256 threads.

constexpr int kStatsBlock = 256;

template <typename Score>
__device__ unsigned int block_max_bits(long long first, long long stride, int n, Score score,
                                       unsigned int* warp_best) {
  unsigned int m = 0;
  for (long long i = first + threadIdx.x; i < n; i += stride) {
    const unsigned int b = ordered_bits(score(i));
    m = b > m ? b : m;
  }
  for (int off = 16; off > 0; off >>= 1) {
    const unsigned int o = __shfl_down_sync(kFullMask, m, off);
    m = o > m ? o : m;
  }
  if ((threadIdx.x & 31) == 0) warp_best[threadIdx.x >> 5] = m;
  __syncthreads();
  unsigned int best = 0;
  if (threadIdx.x == 0) {
    for (int i = 0; i < kStatsBlock / 32; ++i) best = warp_best[i] > best ? warp_best[i] : best;
  }
  return best;
}

template <typename Score>
__device__ float block_exp_total(long long first, long long stride, int n, float M, Score score,
                                 float* warp_sum) {
  float t = 0.0f;
  for (long long i = first + threadIdx.x; i < n; i += stride) t = t + window_weight(score(i), M);
  for (int off = 16; off > 0; off >>= 1) t = t + __shfl_down_sync(kFullMask, t, off);
  if ((threadIdx.x & 31) == 0) warp_sum[threadIdx.x >> 5] = t;
  __syncthreads();
  float total = 0.0f;
  if (threadIdx.x == 0) {
    for (int i = 0; i < kStatsBlock / 32; ++i) total = total + warp_sum[i];
  }
  return total;
}

struct MassStats {
  float total;
  float s;
  float s1;
  float s2;
};

template <typename Score>
__device__ MassStats block_mass_stats(long long first, long long stride, int n, float M, Score score,
                                      MassStats* warp_stats) {
  MassStats a{0.0f, 0.0f, 0.0f, 0.0f};
  for (long long i = first + threadIdx.x; i < n; i += stride) {
    const float d = score(i) - M;
    const float e = port::ex2_approx(d * kLog2e);
    a.total = a.total + e;
    a.s = fmaf(e, d, a.s);
    a.s1 = a.s1 + d;
    a.s2 = fmaf(d, d, a.s2);
  }
  for (int off = 16; off > 0; off >>= 1) {
    a.total = a.total + __shfl_down_sync(kFullMask, a.total, off);
    a.s = a.s + __shfl_down_sync(kFullMask, a.s, off);
    a.s1 = a.s1 + __shfl_down_sync(kFullMask, a.s1, off);
    a.s2 = a.s2 + __shfl_down_sync(kFullMask, a.s2, off);
  }
  if ((threadIdx.x & 31) == 0) warp_stats[threadIdx.x >> 5] = a;
  __syncthreads();
  MassStats sum{0.0f, 0.0f, 0.0f, 0.0f};
  if (threadIdx.x == 0) {
    for (int i = 0; i < kStatsBlock / 32; ++i) {
      sum.total = sum.total + warp_stats[i].total;
      sum.s = sum.s + warp_stats[i].s;
      sum.s1 = sum.s1 + warp_stats[i].s1;
      sum.s2 = sum.s2 + warp_stats[i].s2;
    }
  }
  return sum;
}

}  // namespace tarnwick
