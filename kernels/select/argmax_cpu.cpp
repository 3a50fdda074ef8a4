#include "kernels/select/argmax_cpu.h"

#include <cstddef>
#include <stdexcept>

namespace tarnwick {
namespace {

// The scan's result without its chain of branches: lanes keep the best value and the block
// of its first occurrence, so the loop vectorises into compares and selects. All lanes start
// from x[0]; a lane moves only to a strictly greater entry, so it ends at the first
// occurrence of its largest entry, and the row's first maximum is the lowest index among
// the lanes holding the largest value, unless that value equals x[0] (then index 0).
std::size_t first_max(const float* x, std::size_t n) {
  const float x0 = x[0];
  if (!(x0 == x0)) return 0;  // nothing compares greater than a NaN first entry
  constexpr std::size_t kLanes = 16;
  float value[kLanes];
  unsigned block_of[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) {
    value[l] = x0;
    block_of[l] = 0;
  }
  const std::size_t blocks = n / kLanes;
  for (std::size_t b = 0; b < blocks; ++b) {
    const float* v = x + b * kLanes;
    const unsigned tag = static_cast<unsigned>(b);
    for (std::size_t l = 0; l < kLanes; ++l) {
      const bool greater = v[l] > value[l];
      value[l] = greater ? v[l] : value[l];
      block_of[l] = greater ? tag : block_of[l];
    }
  }
  float best = x0;
  for (std::size_t l = 0; l < kLanes; ++l) best = value[l] > best ? value[l] : best;
  std::size_t index = 0;
  if (!(best == x0)) {
    index = n;
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t i = static_cast<std::size_t>(block_of[l]) * kLanes + l;
      if (value[l] == best && i < index) index = i;
    }
  }
  for (std::size_t i = blocks * kLanes; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      index = i;
    }
  }
  return index;
}

}  // namespace

std::uint64_t argmax_cpu(Span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("argmax of empty vector");
  if (logits.size() / 16 > 0xffffffffu) {
    throw std::invalid_argument("argmax input has too many elements");
  }
  return first_max(logits.data(), logits.size());
}

void argmax_batched_cpu(Span<const float> x, int rows, int n, Span<long long> out) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty vector");
  if (static_cast<long long>(rows) * n > static_cast<long long>(x.size())) {
    throw std::invalid_argument("x size must be at least rows * n");
  }
  if (out.size() < static_cast<std::size_t>(rows)) {
    throw std::invalid_argument("out must have one entry per row");
  }
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
    out[static_cast<std::size_t>(r)] = static_cast<long long>(first_max(row, static_cast<std::size_t>(n)));
  }
}

}  // namespace tarnwick
