#include "kernels/select/topk_cpu.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tarnwick {
namespace {

// Produces the selection order lazily: one pass of "first untaken entry, replaced by any
// later untaken entry strictly greater" per position. A NaN is never greater, so a pass
// yields the lowest-index untaken entry when that is NaN and otherwise the best non-NaN
// entry; non-NaN entries come out in (value desc, index asc) order. The non-NaN part is
// sorted in growing chunks so a short prefix costs far less than a full sort.
class SelectionOrder {
 public:
  explicit SelectionOrder(const std::vector<float>& x) : x_(x), taken_(x.size(), 0) {
    finite_.reserve(x.size());
    for (std::uint32_t i = 0; i < x.size(); ++i) {
      if (!std::isnan(x[i])) finite_.push_back(i);
    }
  }

  // Index of the next entry in the order; call at most x.size() times.
  std::uint32_t next() {
    while (taken_[first_]) ++first_;
    std::uint32_t pick;
    if (std::isnan(x_[first_])) {
      pick = first_;
    } else {
      if (pos_ == sorted_) grow();
      pick = finite_[pos_++];
    }
    taken_[pick] = 1;
    return pick;
  }

 private:
  bool before(std::uint32_t a, std::uint32_t b) const {
    return x_[a] > x_[b] || (x_[a] == x_[b] && a < b);
  }

  void grow() {
    const std::size_t chunk = std::max<std::size_t>(256, sorted_);
    const std::size_t end = std::min(finite_.size(), sorted_ + chunk);
    auto cmp = [this](std::uint32_t a, std::uint32_t b) { return before(a, b); };
    auto first = finite_.begin() + static_cast<std::ptrdiff_t>(sorted_);
    auto mid = finite_.begin() + static_cast<std::ptrdiff_t>(end);
    if (mid != finite_.end()) std::nth_element(first, mid - 1, finite_.end(), cmp);
    std::sort(first, mid, cmp);
    sorted_ = end;
  }

  const std::vector<float>& x_;
  std::vector<char> taken_;
  std::vector<std::uint32_t> finite_;
  std::size_t sorted_ = 0;  // finite_[0, sorted_) is in final order
  std::size_t pos_ = 0;     // next finite entry to hand out
  std::size_t first_ = 0;   // no untaken entry below this index
};

}  // namespace

void check_topk_k(const std::vector<float>& x, int k) {
  if (k < 0) throw std::invalid_argument("k must be >= 0");
  if (static_cast<std::size_t>(k) > x.size()) throw std::invalid_argument("k must not exceed x.size()");
}

std::pair<std::vector<float>, std::vector<long long>> topk_cpu(const std::vector<float>& x, int k) {
  check_topk_k(x, k);
  std::pair<std::vector<float>, std::vector<long long>> out;
  if (k == 0) return out;
  out.first.reserve(static_cast<std::size_t>(k));
  out.second.reserve(static_cast<std::size_t>(k));
  SelectionOrder order(x);
  for (int r = 0; r < k; ++r) {
    const std::uint32_t i = order.next();
    out.first.push_back(x[i]);
    out.second.push_back(static_cast<long long>(i));
  }
  return out;
}

std::pair<std::vector<float>, std::vector<long long>> topp_cpu(const std::vector<float>& probs,
                                                               float p) {
  if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
  std::pair<std::vector<float>, std::vector<long long>> out;
  const std::size_t n = probs.size();
  if (n == 0) return out;
  SelectionOrder order(probs);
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
