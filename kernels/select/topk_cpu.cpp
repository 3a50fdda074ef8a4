#include "kernels/select/topk_cpu.h"

#include "kernels/select/methods.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tarnwick {
namespace {

// Packed key of a non-NaN entry: the order-preserving bits of its value (-0 taken as +0, so
// the two zeros tie as they compare) above the complement of its index. Descending keys are
// the entries by value descending, equal values by ascending index.
// Branch-free: adding +0 turns -0 into +0 and changes nothing else; a negative value has
// all its bits flipped, a positive one only its sign bit.
inline std::uint64_t key_of(float v, std::uint32_t i) {
  const float w = v + 0.0f;
  std::uint32_t b;
  std::memcpy(&b, &w, sizeof b);
  b ^= static_cast<std::uint32_t>(static_cast<std::int32_t>(b) >> 31) | 0x80000000u;
  return (static_cast<std::uint64_t>(b) << 32) | static_cast<std::uint32_t>(~i);
}

inline std::uint32_t key_index(std::uint64_t key) { return ~static_cast<std::uint32_t>(key); }

// Produces the selection order lazily: one pass of "first untaken entry, replaced by any
// later untaken entry strictly greater" per position. A NaN is never greater, so a pass
// yields the lowest-index untaken entry when that is NaN and otherwise the best non-NaN
// entry; non-NaN entries come out in (value desc, index asc) order, which is the order of
// their packed keys. The keys are selected and sorted in growing chunks (the first of
// `first_chunk`), so a short prefix costs far less than a full sort; the taken flags are
// kept only when there is a NaN.
class SelectionOrder {
 public:
  SelectionOrder(Span<const float> x, std::size_t first_chunk)
      : x_(x), keys_(new std::uint64_t[x.size()]), chunk_(std::max<std::size_t>(first_chunk, 1)) {
    const float* v = x.data();
    const std::size_t n = x.size();
    for (std::size_t i = 0; i < n; ++i) {
      keys_[count_] = key_of(v[i], static_cast<std::uint32_t>(i));
      count_ += v[i] == v[i] ? 1 : 0;  // a NaN's key is overwritten by the next one
    }
    if (count_ != n) taken_.assign(n, 0);
  }

  // Index of the next entry in the order; call at most x.size() times.
  std::uint32_t next() {
    const bool has_nan = !taken_.empty();
    if (has_nan) {
      while (taken_[first_]) ++first_;
      if (std::isnan(x_[first_])) {
        taken_[first_] = 1;
        return static_cast<std::uint32_t>(first_);
      }
    }
    if (pos_ == sorted_) grow();
    const std::uint32_t pick = key_index(keys_[pos_++]);
    if (has_nan) taken_[pick] = 1;
    return pick;
  }

 private:
  void grow() {
    const std::size_t chunk = std::max(chunk_, sorted_);
    const std::size_t end = std::min(count_, sorted_ + chunk);
    std::uint64_t* first = keys_.get() + sorted_;
    std::uint64_t* mid = keys_.get() + end;
    std::uint64_t* last = keys_.get() + count_;
    if (mid != last) std::nth_element(first, mid - 1, last, std::greater<std::uint64_t>());
    std::sort(first, mid, std::greater<std::uint64_t>());
    sorted_ = end;
  }

  Span<const float> x_;
  std::unique_ptr<std::uint64_t[]> keys_;  // keys of the non-NaN entries
  std::size_t count_ = 0;
  std::size_t chunk_;
  std::vector<char> taken_;
  std::size_t sorted_ = 0;  // keys_[0, sorted_) is in final order
  std::size_t pos_ = 0;     // next key to hand out
  std::size_t first_ = 0;   // no untaken entry below this index
};

using Floats = float __attribute__((vector_size(64)));  // 16 lanes
using Ints = int __attribute__((vector_size(64)));
constexpr std::size_t kLanes = 16;
constexpr std::size_t kScanBlock = 4 * kLanes;

// Whether any of the kScanBlock entries at x is greater than `bar` or NaN (neither is <= bar).
__attribute__((target_clones("avx512f", "avx2", "default")))
bool block_passes(const float* x, float bar) {
  Floats b;
  for (std::size_t l = 0; l < kLanes; ++l) b[l] = bar;
  Ints out = {};
  for (std::size_t g = 0; g < kScanBlock; g += kLanes) {
    Floats v;
    std::memcpy(&v, x + g, sizeof v);
    out |= ~(v <= b);
  }
  int any = 0;
  for (std::size_t l = 0; l < kLanes; ++l) any |= out[l];
  return any != 0;
}

// The k best keys of a row without NaN, best first, for k much below x.size(): one pass keeps
// the keys of entries above the k-th best value seen so far in a buffer of `cap` and cuts it
// back to k when it fills; most entries fail one vector compare. A later entry equal to that
// value ranks below it (higher index), so the strict compare loses nothing. Returns false on a
// NaN, whose place in the order only the general walk gives.
bool topk_filtered(Span<const float> x, std::size_t k, std::vector<std::uint64_t>& buf) {
  const float* v = x.data();
  const std::size_t n = x.size();
  const std::size_t cap = std::max<std::size_t>(4 * k, 1024);
  if (n <= cap) return false;  // short rows take the general walk
  buf.clear();
  buf.reserve(cap);
  float bar = 0.0f;
  auto cut = [&] {
    std::nth_element(buf.begin(), buf.begin() + (k - 1), buf.end(), std::greater<std::uint64_t>());
    buf.resize(k);
    bar = x[key_index(buf[k - 1])];
  };
  std::size_t i = 0;
  for (; i < cap; ++i) {
    if (!(v[i] == v[i])) return false;
    buf.push_back(key_of(v[i], static_cast<std::uint32_t>(i)));
  }
  cut();
  auto take = [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) {
      const float a = v[j];
      if (!(a == a)) return false;
      if (a > bar) {
        buf.push_back(key_of(a, static_cast<std::uint32_t>(j)));
        if (buf.size() == cap) cut();
      }
    }
    return true;
  };
  for (; i + kScanBlock <= n; i += kScanBlock) {
    if (block_passes(v + i, bar) && !take(i, i + kScanBlock)) return false;
  }
  if (!take(i, n)) return false;
  if (buf.size() > k) cut();
  std::sort(buf.begin(), buf.end(), std::greater<std::uint64_t>());
  return true;
}

void check_length(std::size_t n) {
  if (n > 0xffffffffu) throw std::invalid_argument("input has more than 2^32 entries");
}

}  // namespace

void check_topk_k(Span<const float> x, int k) {
  if (k < 0) throw std::invalid_argument("k must be >= 0");
  if (static_cast<std::size_t>(k) > x.size()) throw std::invalid_argument("k must not exceed x.size()");
}

void topk_cpu(Span<const float> x, int k, Span<float> values, Span<long long> ids) {
  check_topk_k(x, k);
  if (k == 0) return;
  check_length(x.size());
  const std::size_t kk = static_cast<std::size_t>(k);
  if (values.size() < kk || ids.size() < kk) {
    throw std::invalid_argument("values and ids must have k entries");
  }
  // The one-pass filter pays off once the row is many times k; its buffer is the cost.
  if (kk * 16 <= x.size()) {
    std::vector<std::uint64_t> best;
    if (topk_filtered(x, kk, best)) {
      for (std::size_t r = 0; r < kk; ++r) {
        const std::uint32_t i = key_index(best[r]);
        values[r] = x[i];
        ids[r] = static_cast<long long>(i);
      }
      return;
    }
  }
  SelectionOrder order(x, kk);
  for (std::size_t r = 0; r < kk; ++r) {
    const std::uint32_t i = order.next();
    values[r] = x[i];
    ids[r] = static_cast<long long>(i);
  }
}

std::pair<std::vector<float>, std::vector<long long>> topk_cpu(Span<const float> x, int k) {
  check_topk_k(x, k);
  std::pair<std::vector<float>, std::vector<long long>> out;
  out.first.resize(static_cast<std::size_t>(k));
  out.second.resize(static_cast<std::size_t>(k));
  topk_cpu(x, k, out.first, out.second);
  return out;
}

std::pair<std::vector<float>, std::vector<long long>> topp_cpu(Span<const float> probs, float p) {
  check_param(Method::kTopP, p);
  std::pair<std::vector<float>, std::vector<long long>> out;
  const std::size_t n = probs.size();
  if (n == 0) return out;
  check_length(n);
  SelectionOrder order(probs, 256);
  float sum = 0.0f;
  for (std::size_t r = 0; r < n; ++r) {
    const std::uint32_t i = order.next();
    out.first.push_back(probs[i]);
    out.second.push_back(static_cast<long long>(i));
    sum += probs[i];
    if (sum >= p) break;
  }
  return out;
}

}  // namespace tarnwick
