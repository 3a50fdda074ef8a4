#include "kernels/dense/rope_cpu.h"

#include "kernels/common/nan_order.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace tarnwick {
namespace {

// Rotates the pairs of one row by the angles whose cosines and sines are given. When both
// terms of the second output are NaN, the NaN of b cos wins in the interleaved pairing and
// that of a sin in the NeoX pairing (as these references have always given).
template <bool kNeox>
void rotate_row(const float* src, float* dst, int half, const double* cs, const double* sn) {
  for (int j = 0; j < half; ++j) {
    const std::size_t first = kNeox ? j : 2 * static_cast<std::size_t>(j);
    const std::size_t second = kNeox ? first + half : first + 1;
    const double a = src[first];
    const double b = src[second];
    const double ac = a * cs[j];
    const double bs = b * sn[j];
    const double as = a * sn[j];
    const double bc = b * cs[j];
    dst[first] = static_cast<float>(ac - bs);
    dst[second] = static_cast<float>(kNeox ? add_nan_left(as, bc) : add_nan_left(bc, as));
  }
}

template <bool kNeox>
void rope_impl(Span<const float> q, const Span<const float>* k, int seq, int dim, int pos_offset,
               float base, Span<float> q_out, Span<float> k_out) {
  check_rope_shapes(q, k, seq, dim, pos_offset);
  if (q_out.size() != q.size() || (k != nullptr && k_out.size() != q.size())) {
    throw std::invalid_argument("outputs must have the size of q");
  }
  const int half = dim / 2;
  // The inverse frequency depends on the pair alone, the angle on the pair and the row:
  // each is computed once and serves q and k alike.
  std::vector<double> inv(static_cast<std::size_t>(half));
  std::vector<double> cs(static_cast<std::size_t>(half));
  std::vector<double> sn(static_cast<std::size_t>(half));
  for (int j = 0; j < half; ++j) {
    const double exponent = (j * -2.0) / dim;
    inv[j] = std::pow(static_cast<double>(base), exponent);
  }
  for (int s = 0; s < seq; ++s) {
    const double p = static_cast<double>(static_cast<long long>(pos_offset) + s);
    for (int j = 0; j < half; ++j) {
      const double angle = inv[j] * p;
      sincos(angle, &sn[j], &cs[j]);
    }
    const std::size_t row = static_cast<std::size_t>(s) * static_cast<std::size_t>(dim);
    if (k != nullptr) rotate_row<kNeox>(k->data() + row, k_out.data() + row, half, cs.data(), sn.data());
    rotate_row<kNeox>(q.data() + row, q_out.data() + row, half, cs.data(), sn.data());
  }
}

}  // namespace

void check_rope_shapes(Span<const float> q, const Span<const float>* k, int seq, int dim,
                       int pos_offset) {
  if (seq < 0 || dim <= 0) throw std::invalid_argument("seq must be >= 0 and dim must be > 0");
  if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
  if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
  if (static_cast<long long>(q.size()) != static_cast<long long>(seq) * dim) {
    throw std::invalid_argument("q.size() must equal seq * dim");
  }
  if (k != nullptr && k->size() != q.size()) {
    throw std::invalid_argument("k.size() must equal q.size()");
  }
}

void rope_cpu(Span<const float> q, const Span<const float>* k, int seq, int dim, int pos_offset,
              float base, Span<float> q_out, Span<float> k_out) {
  rope_impl<false>(q, k, seq, dim, pos_offset, base, q_out, k_out);
}

void rope_neox_cpu(Span<const float> q, const Span<const float>* k, int seq, int dim,
                   int pos_offset, float base, Span<float> q_out, Span<float> k_out) {
  rope_impl<true>(q, k, seq, dim, pos_offset, base, q_out, k_out);
}

}  // namespace tarnwick
