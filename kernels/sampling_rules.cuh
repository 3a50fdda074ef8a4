// Rules every sampler shares, on the host and on the device: the seeded uniform draw,
// the candidate order, the penalty rules and the scalar parts of the keep rules.
#pragma once

#include "kernels/portability.cuh"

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

}  // namespace tarnwick
