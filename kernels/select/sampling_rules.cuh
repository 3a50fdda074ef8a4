// Rules every sampler shares, on the host and on the device: the seeded uniform draw,
// the candidate order, the penalty rules and the scalar parts of the keep rules.
#pragma once

#include "kernels/common/portability.cuh"

#include <cmath>
#include <cstdint>

namespace tarnwick {

// XTC's decision draw uses the caller's seed XOR "XTC\0".
constexpr unsigned long long kXtcSeedXor = 0x58544300ull;

// One SplitMix64 step from the state `seed`.
__host__ __device__ inline unsigned long long splitmix64(unsigned long long seed) {
  unsigned long long z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The uniform number of a draw: the top 53 bits as a double in [0, 1), rounded to float
// (so it can be exactly 1.0).
__host__ __device__ inline float seed_uniform(unsigned long long seed) {
  const unsigned long long z = splitmix64(seed);
  const double u = static_cast<double>(z >> 11) * (1.0 / 9007199254740992.0);
  return static_cast<float>(u);
}

// Rank class of a score: a NaN with the sign bit clear above every number, one with the
// sign bit set below every number, as the packed device keys rank them. Without this a
// NaN compares as neither before nor after anything, which is no ordering at all and
// lets a sort run off the row.
__host__ __device__ inline int score_class(float y, std::uint32_t bits) {
  if (y == y) return 1;
  return (bits >> 31) ? 0 : 2;
}

__host__ __device__ inline std::uint32_t score_bits(float y) {
  union {
    float f;
    std::uint32_t u;
  } v;
  v.f = y;
  return v.u;
}

// Candidate order: score descending (+0 and -0 equal), equal scores by lower index. A
// strict total order also when scores are NaN.
__host__ __device__ inline bool candidate_before(float ya, std::uint32_t a, float yb, std::uint32_t b) {
  const std::uint32_t ba = score_bits(ya);
  const std::uint32_t bb = score_bits(yb);
  const int ca = score_class(ya, ba);
  const int cb = score_class(yb, bb);
  if (ca != cb) return ca > cb;
  if (ca == 1) {
    if (ya > yb) return true;
    if (ya < yb) return false;
  } else if (ba != bb) {
    // Same-sign NaNs by payload, as their device keys order them.
    return ca == 2 ? ba > bb : ba < bb;
  }
  return a < b;
}

// Repetition rule: a positive logit is divided by the penalty, anything else (zero,
// negative, NaN) multiplied.
__host__ __device__ inline float apply_repetition(float x, float penalty) {
  return x > 0.0f ? x / penalty : x * penalty;
}

// Combined repetition, presence and frequency rule for a token seen `count` times. The
// tests are written so that a NaN parameter is applied.
__host__ __device__ inline float apply_logit_penalties(float x, int count, float repetition,
                                                        float presence, float frequency) {
  if (count < 1) return x;
  if (!(repetition == 1.0f)) x = apply_repetition(x, repetition);
  if (!(presence == 0.0f)) x = x - presence;
  if (!(frequency == 0.0f)) {
    const float term = static_cast<float>(count) * frequency;
    x = x - term;
  }
  return x;
}

// DRY: whether the L ids before position p of the window h[0, W) equal its last L ids
// (compared at full width).
__host__ __device__ inline bool dry_run_matches(const long long* h, int p, int L, int W) {
  for (int j = 0; j < L; ++j) {
    if (h[p - L + j] != h[W - L + j]) return false;
  }
  return true;
}

// DRY rewrite of a logit whose token has exponent e >= 1: divided (positive) or multiplied
// (otherwise) by multiplier^e, the power taken as e successive products. When the power
// overflows, a zero logit stays zero (0 x inf would be NaN) and a finite negative one
// stops at the most negative finite value.
__host__ __device__ inline float apply_dry(float x, int e, float multiplier) {
  float factor = 1.0f;
  for (int i = 0; i < e; ++i) factor = factor * multiplier;
  if (x > 0.0f) return x / factor;
  if (x == 0.0f) return x;
  const float y = x * factor;
  const float lowest = -3.40282347e+38f;
  return (y < lowest && x >= lowest) ? lowest : y;
}

// XTC: first kept position of an n-token order.
__host__ __device__ inline int xtc_first_kept(int top_n, float probability, int n,
                                              unsigned long long seed) {
  const float v = seed_uniform(seed ^ kXtcSeedXor);
  if (!(probability > v)) return 0;
  return top_n < n - 1 ? top_n : n - 1;
}

// Top-a: minimum probability kept, from the row's mass Z (double sum of the weights).
__host__ __device__ inline double topa_threshold(double z, float top_a) {
  return static_cast<double>(top_a) / (z * z);
}

// N-sigma: minimum score kept, from the sums of the offsets d_r and their squares.
__host__ __device__ inline double nsigma_threshold(double s1, double s2, int n, float y_top,
                                                   float nsigma) {
  const double dn = static_cast<double>(n);
  const double mean = s1 / dn;
  double var = s2 / dn - mean * mean;
  if (!(var > 0.0)) var = 0.0;  // negative from rounding, or NaN
  const double sigma = sqrt(var);
  return (static_cast<double>(y_top) + mean) - sigma * static_cast<double>(nsigma);
}

// Eta: minimum probability kept, from Z and A = sum of d_r * w_r.
__host__ __device__ inline double eta_epsilon(double z, double a, float eta) {
  const double h = log(z) - a / z;
  double e = exp(-h);
  if (e != e || e > 1.0) e = 1.0;
  return static_cast<double>(eta) * e;
}

// Mirostat: minimum weight kept.
__host__ __device__ inline float mirostat_threshold(float mu, float z) {
  return exp2f(-mu) * z;
}

// Mirostat: the target after drawing a token of weight w_j from a row of mass Z.
__host__ __device__ inline float mirostat_update(float mu, float z, float w_j, float tau, float eta) {
  const float surprise = log2f(z) - log2f(w_j);
  const float step = (surprise - tau) * eta;
  return mu - step;
}

// ---- Keep rules over a row in candidate order. `w(r)` gives the weight of position r
// (exp(y_r - y_top) in single precision) and is called again whenever a pass needs it, so
// callers may recompute or look up; both sides must produce the same values.

// Sum of the weights of positions [first, last], in order.
template <typename Weight>
__host__ __device__ inline float kept_weight(int first, int last, Weight w) {
  float sum = 0.0f;
  for (int r = first; r <= last; ++r) sum += w(r);
  return sum;
}

// The draw: the first kept position whose running sum reaches u * kept, else the last
// (only reachable with NaN weights).
template <typename Weight>
__host__ __device__ inline int select_position(int first, int last, float kept, float u, Weight w) {
  const float target = u * kept;
  float run = 0.0f;
  for (int r = first; r <= last; ++r) {
    run += w(r);
    if (run >= target) return r;
  }
  return last;
}

// Top-p: the shortest prefix whose running sum reaches p times the row mass `z`; `kept`
// receives that running sum, or 0 when no prefix reaches it (NaN weights).
template <typename Weight>
__host__ __device__ inline int topp_prefix(int n, float z, float p, Weight w, float* kept) {
  const float need = z * p;
  float run = 0.0f;
  for (int r = 0; r < n; ++r) {
    run += w(r);
    if (run >= need) {
      *kept = run;
      return r + 1;
    }
  }
  *kept = 0.0f;
  return n;
}

// Min-p: positions before the first weight below min_p (a NaN weight does not end it).
template <typename Weight>
__host__ __device__ inline int minp_prefix(int n, float min_p, Weight w) {
  for (int r = 0; r < n; ++r) {
    if (w(r) < min_p) return r == 0 ? 1 : r;
  }
  return n;
}

// Top-a and eta: positions before the first with threshold > w_r / z, at least one.
template <typename Weight>
__host__ __device__ inline int probability_prefix(int n, double threshold, double z, Weight w) {
  for (int r = 0; r < n; ++r) {
    if (threshold > static_cast<double>(w(r)) / z) return r == 0 ? 1 : r;
  }
  return n;
}

// Mirostat: positions before the first weight that is not >= threshold (NaN ends it),
// at least one.
template <typename Weight>
__host__ __device__ inline int mirostat_prefix(int n, float threshold, Weight w) {
  for (int r = 0; r < n; ++r) {
    if (!(w(r) >= threshold)) return r == 0 ? 1 : r;
  }
  return n;
}

// Typical: the window [lo, hi] grown from the position whose deviation |d_r - E| is
// smallest until its mass reaches typical * z; `mass` receives the mass in growth order.
// `d(r)` is the double offset y_r - y_top and `e` = A / Z.
template <typename Weight, typename Offset>
__host__ __device__ inline void typical_window(int n, double z, double e, float typical, Weight w, Offset d,
                                               int* lo_out, int* hi_out, double* mass_out) {
  auto dev = [&](int r) { return fabs(d(r) - e); };
  int c = 0;
  for (int r = 1; r < n; ++r) {
    if (dev(c) > dev(r)) c = r;
  }
  int lo = c;
  int hi = c;
  double mass = static_cast<double>(w(c));
  const double need = static_cast<double>(typical) * z;
  while (need > mass) {
    if (lo == 0 && hi == n - 1) break;
    int add;
    if (lo > 0 && hi < n - 1) {
      // Equal deviations extend to the left.
      add = dev(hi + 1) < dev(lo - 1) ? ++hi : --lo;
    } else if (lo > 0) {
      add = --lo;
    } else {
      add = ++hi;
    }
    mass += static_cast<double>(w(add));
  }
  *lo_out = lo;
  *hi_out = hi;
  *mass_out = mass;
}

// Typical's draw, in double precision over [lo, hi].
template <typename Weight>
__host__ __device__ inline int typical_select(int lo, int hi, double mass, float u, Weight w) {
  const double target = static_cast<double>(u) * mass;
  double run = 0.0;
  for (int r = lo; r <= hi; ++r) {
    run += static_cast<double>(w(r));
    if (run >= target) return r;
  }
  return hi;
}

}  // namespace tarnwick
