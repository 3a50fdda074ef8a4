// CPU references of DRY sampling (host only).
#include "kernels/select/dry.h"

#include "kernels/select/samplers_cpu.h"
#include "kernels/select/sampling_rules.cuh"
#include "kernels/select/temperature_check.h"

#include <algorithm>
#include <stdexcept>

namespace tarnwick {

namespace {

void check_dry_parameters(int allowed_length, float multiplier, float t) {
  if (allowed_length < 1 || allowed_length > kDryWindow) {
    throw std::invalid_argument("allowed_length must be in [1, 64]");
  }
  // Written so that a NaN multiplier fails, as every other check rejects NaN.
  if (!(multiplier >= 1.0f)) throw std::invalid_argument("multiplier must be >= 1");
  require_temperature(t);
}

void check_ids(const long long* ids, std::size_t count, int n) {
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= n) throw std::invalid_argument("token_ids values must be in [0, vocab)");
  }
}

}  // namespace

std::vector<float> dry_penalize_cpu(const float* logits, int n, const long long* history, long long length,
                                    int allowed_length, float multiplier) {
  std::vector<float> out(logits, logits + n);
  if (length <= 0) return out;
  const int W = static_cast<int>(std::min<long long>(length, kDryWindow));
  const long long* h = history + (length - W);
  std::vector<int> exponent(static_cast<std::size_t>(n), 0);
  for (int L = allowed_length; L < W; ++L) {
    for (int p = L; p < W; ++p) {
      if (dry_run_matches(h, p, L, W)) {
        int& e = exponent[static_cast<std::size_t>(h[p])];
        e = std::max(e, L - allowed_length + 1);
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    if (exponent[i] > 0) out[i] = apply_dry(out[i], exponent[i], multiplier);
  }
  return out;
}

long long sample_dry_cpu(Span<const float> logits, Span<const long long> history,
                         int allowed_length, unsigned long long seed, float multiplier, float t) {
  if (logits.empty()) throw std::invalid_argument("sample of empty logits");
  check_dry_parameters(allowed_length, multiplier, t);
  const int n = static_cast<int>(logits.size());
  check_ids(history.data(), history.size(), n);
  const std::vector<float> row = dry_penalize_cpu(logits.data(), n, history.data(),
                                                  static_cast<long long>(history.size()), allowed_length, multiplier);
  return sample_minp_cpu(row, kDryMinP, t, seed);
}

std::vector<long long> sample_dry_batched_cpu(Span<const float> logits, int rows, int n, Span<const long long> ids,
                                              Span<const long long> offsets, int allowed_length,
                                              Span<const long long> seeds, float multiplier, float t) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (rows == 0) return {};
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
  check_dry_parameters(allowed_length, multiplier, t);
  if (offsets.size() != static_cast<std::size_t>(rows) + 1 || offsets[0] != 0 ||
      offsets[offsets.size() - 1] != static_cast<long long>(ids.size())) {
    throw std::invalid_argument("token_ids offsets must have rows + 1 entries, start at 0 and end at the id count");
  }
  for (int r = 1; r <= rows; ++r) {
    if (offsets[r] < offsets[r - 1]) throw std::invalid_argument("token_ids offsets must be non-decreasing");
  }
  check_ids(ids.data(), ids.size(), n);
  if (static_cast<long long>(rows) * n > static_cast<long long>(logits.size())) {
    throw std::invalid_argument("logits size must be at least rows * n");
  }
  // Read one seed per row: the count is checked like every batched sampler's.
  if (seeds.size() != static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
  std::vector<long long> tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const long long start = offsets[r];
    const std::vector<float> row = dry_penalize_cpu(logits.data() + static_cast<std::size_t>(r) * n, n,
                                                    ids.data() + start, offsets[r + 1] - start, allowed_length,
                                                    multiplier);
    tokens.push_back(sample_minp_cpu(row, kDryMinP, t, static_cast<unsigned long long>(seeds[r])));
  }
  return tokens;
}

}  // namespace tarnwick
