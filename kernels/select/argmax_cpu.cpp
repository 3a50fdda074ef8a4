#include "kernels/select/argmax_cpu.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace tarnwick {
namespace {

using Floats = float __attribute__((vector_size(64)));  // 16 lanes
using Ints = int __attribute__((vector_size(64)));

constexpr std::size_t kLanes = 16;
constexpr std::size_t kGroups = 4;  // independent chains, so the loop is not latency-bound
constexpr std::size_t kBlock = kLanes * kGroups;

// The scan's result without its chain of branches: each lane keeps the best value it has
// seen and the block of its first occurrence, by compares and selects (built for the widest
// vector unit present). All lanes start from x[0] and move only to a strictly greater entry,
// so each ends at the first occurrence of its largest entry, and the row's first maximum is
// the lowest index among the lanes holding the largest value (a lane that never moved counts
// as index 0 in the first lane, which is where x[0] is, and as a later index in the others).
// The entries after the last whole block continue the scan in order.
__attribute__((target_clones("avx512f", "avx2", "default")))
std::size_t first_max(const float* x, std::size_t n) {
  const float x0 = x[0];
  if (!(x0 == x0)) return 0;  // nothing compares greater than a NaN first entry
  Floats value[kGroups];
  Ints block_of[kGroups];
  Ints current;
  Ints one;
  for (std::size_t l = 0; l < kLanes; ++l) {
    current[l] = 0;
    one[l] = 1;
    for (std::size_t g = 0; g < kGroups; ++g) {
      value[g][l] = x0;
      block_of[g][l] = 0;
    }
  }
  const std::size_t blocks = n / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      Floats v;
      std::memcpy(&v, x + b * kBlock + g * kLanes, sizeof v);
      const Ints greater = v > value[g];
      value[g] = greater ? v : value[g];
      block_of[g] = greater ? current : block_of[g];
    }
    current += one;
  }
  float best = x0;
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (std::size_t l = 0; l < kLanes; ++l) best = value[g][l] > best ? value[g][l] : best;
  }
  std::size_t index = n;
  for (std::size_t g = 0; g < kGroups; ++g) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const std::size_t i =
          static_cast<std::size_t>(static_cast<unsigned>(block_of[g][l])) * kBlock + g * kLanes + l;
      if (value[g][l] == best && i < index) index = i;
    }
  }
  for (std::size_t i = blocks * kBlock; i < n; ++i) {
    if (x[i] > best) {
      best = x[i];
      index = i;
    }
  }
  return index;
}

// Block numbers are kept in 31 bits.
void check_length(std::size_t n) {
  if (n / kBlock > 0x7fffffffu) throw std::invalid_argument("argmax input has too many elements");
}

}  // namespace

std::uint64_t argmax_cpu(Span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("argmax of empty vector");
  check_length(logits.size());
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
  check_length(static_cast<std::size_t>(n));
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(n);
    out[static_cast<std::size_t>(r)] = static_cast<long long>(first_max(row, static_cast<std::size_t>(n)));
  }
}

}  // namespace tarnwick
