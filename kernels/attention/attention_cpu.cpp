#include "kernels/attention/attention_cpu.h"

#include "kernels/attention/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace tarnwick {
namespace {

using i64 = long long;
constexpr int kKeyBlock = 32;  // keys whose scores are accumulated together (in registers)

void size_mismatch() { throw std::invalid_argument("attention operand size mismatch"); }

// Element count of an operand from its shape arguments. The arguments are unchecked here, so
// a product beyond 64 bits saturates (with its sign) instead of overflowing: no array is that
// long, and a negative count needs nothing.
i64 count_of(std::initializer_list<i64> dims) {
  i64 r = 1;
  bool negative = false;
  for (i64 d : dims) {
    if (d == 0) return 0;
    negative ^= d < 0;
  }
  for (i64 d : dims) {
    if (__builtin_mul_overflow(r, d, &r)) {
      return negative ? std::numeric_limits<i64>::min() : std::numeric_limits<i64>::max();
    }
  }
  return r;
}

template <typename T>
bool shorter(const T& a, i64 n) {
  return static_cast<i64>(a.size()) < n;
}

// Scratch of one (sequence, kv head): its keys transposed to [dim][npad], so that the scores
// of kKeyBlock keys advance together over the dimensions (each score still sums in
// dimension order), and one score row per query row. Sized by the keys actually attended.
class RowScratch {
 public:
  RowScratch(int dim, int max_keys, int score_rows)
      : dim_(dim), npad_(pad(max_keys)),
        kt_(static_cast<std::size_t>(dim) * npad_, 0.0f),
        scores_(static_cast<std::size_t>(score_rows) * std::max(max_keys, 1), 0.0f),
        stride_(std::max(max_keys, 1)) {}

  static int pad(int n) { return (n + kKeyBlock - 1) / kKeyBlock * kKeyBlock; }

  // Transposes key rows 0 .. n - 1 (row(t) gives the row's first float).
  template <class Row>
  void load_keys(int n, Row row) {
    for (int t = 0; t < n; ++t) {
      const float* kr = row(t);
      for (int i = 0; i < dim_; ++i) kt_[static_cast<std::size_t>(i) * npad_ + t] = kr[i];
    }
  }

  // Scores of query row q over keys 0 .. n - 1 into score row `slot`.
  void score(const float* q, int n, float inv, int slot) {
    float* s = scores(slot);
    for (int t0 = 0; t0 < n; t0 += kKeyBlock) {
      float acc[kKeyBlock];
      for (int t = 0; t < kKeyBlock; ++t) acc[t] = 0.0f;
      const float* col = kt_.data() + t0;
      for (int i = 0; i < dim_; ++i) {
        const float qi = q[i];
        const float* kc = col + static_cast<std::size_t>(i) * npad_;
        for (int t = 0; t < kKeyBlock; ++t) acc[t] = acc[t] + qi * kc[t];
      }
      const int bt = std::min(kKeyBlock, n - t0);
      for (int t = 0; t < bt; ++t) s[t0 + t] = acc[t] * inv;
    }
  }

  float* scores(int slot) { return scores_.data() + static_cast<std::size_t>(slot) * stride_; }

 private:
  int dim_;
  int npad_;
  std::vector<float> kt_;
  std::vector<float> scores_;
  int stride_;
};

// Softmax-weighted sum of the value rows for `count` query rows whose scores over keys
// 0 .. n - 1 sit in score rows 0 .. count - 1; out[j] starts at zero. Values are visited once
// per key, and every output element sums in key order.
template <class Row>
void weigh_values(RowScratch& sc, int count, int n, int dim, Row vrow, float* const* out) {
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  std::vector<float> m(count), z(count);
  for (int j = 0; j < count; ++j) {
    const float* s = sc.scores(j);
    float mj = kNegInf;
    for (int t = 0; t < n; ++t) mj = std::fmax(mj, s[t]);
    float zj = 0.0f;
    for (int t = 0; t < n; ++t) zj = zj + std::exp(s[t] - mj);
    m[j] = mj;
    z[j] = zj;
  }
  for (int t = 0; t < n; ++t) {
    const float* vr = vrow(t);
    for (int j = 0; j < count; ++j) {
      const float w = std::exp(sc.scores(j)[t] - m[j]) / z[j];
      float* r = out[j];
      for (int i = 0; i < dim; ++i) r[i] = vr[i] * w + r[i];
    }
  }
}

float inv_sqrt_dim(int dim) { return 1.0f / std::sqrt(static_cast<float>(dim)); }

// Decode of every sequence: the query heads of each kv head together over the sequence's
// n_of(b) keys, whose rows start at element offset(b, kvh, t) of k and v.
template <class Length, class Offset>
std::vector<float> decode_all(Span<const float> q, Span<const float> k, Span<const float> v,
                              int batch, int heads, int kv_heads, int dim, Length n_of,
                              Offset offset) {
  std::vector<float> out(static_cast<std::size_t>(batch) * heads * dim, 0.0f);
  int max_n = 0;
  for (int b = 0; b < batch; ++b) max_n = std::max(max_n, n_of(b));
  if (max_n == 0 || heads == 0) return out;
  const int group = heads / kv_heads;
  const float inv = inv_sqrt_dim(dim);
  RowScratch sc(dim, max_n, group);
  std::vector<float*> rows(group);
  for (int b = 0; b < batch; ++b) {
    const int n = n_of(b);
    if (n == 0) continue;
    for (int kvh = 0; kvh < kv_heads; ++kvh) {
      sc.load_keys(n, [&](int t) { return k.data() + offset(b, kvh, t); });
      for (int g = 0; g < group; ++g) {
        const std::size_t off = (static_cast<std::size_t>(b) * heads + kvh * group + g) * dim;
        sc.score(q.data() + off, n, inv, g);
        rows[g] = out.data() + off;
      }
      weigh_values(sc, group, n, dim, [&](int t) { return v.data() + offset(b, kvh, t); }, rows.data());
    }
  }
  return out;
}

void check_lens_count(const std::vector<int>* lens, int batch) {
  if (lens != nullptr && lens->size() < static_cast<std::size_t>(batch)) {
    throw std::invalid_argument("lens must have batch entries");
  }
}

}  // namespace

std::vector<float> attention_decode_cpu(Span<const float> q, Span<const float> k,
                                        Span<const float> v, const std::vector<int>* lens,
                                        int batch, int heads, int kv_heads, int rows, int dim) {
  check_attention_shapes(batch, heads, kv_heads, rows, dim);
  const i64 nq = count_of({batch, heads, dim});
  const i64 nkv = count_of({batch, kv_heads, rows, dim});
  if (shorter(q, nq) || shorter(k, nkv) || shorter(v, nkv)) size_mismatch();
  check_lens_count(lens, batch);
  for (int b = 0; b < batch; ++b) {
    const int n = lens != nullptr ? (*lens)[b] : rows;
    if (n < 0 || n > rows) throw std::invalid_argument("lens entries must be within [0, cache rows]");
  }
  return decode_all(
      q, k, v, batch, heads, kv_heads, dim, [&](int b) { return lens != nullptr ? (*lens)[b] : rows; },
      [&](int b, int kvh, int t) {
        return ((static_cast<std::size_t>(b) * kv_heads + kvh) * rows + t) * dim;
      });
}

std::vector<float> attention_decode_paged_cpu(Span<const float> q, Span<const float> k_pool,
                                              Span<const float> v_pool, Span<const int> table,
                                              const std::vector<int>* lens, int batch, int heads,
                                              int kv_heads, int page, int tbl_width, int num_blocks,
                                              int dim) {
  const int cap = check_paged_shapes(batch, heads, kv_heads, page, tbl_width, dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const i64 nq = count_of({batch, heads, dim});
  const i64 npool = count_of({num_blocks, kv_heads, page, dim});
  if (shorter(q, nq) || shorter(k_pool, npool) || shorter(v_pool, npool)) size_mismatch();
  if (static_cast<i64>(table.size()) < static_cast<i64>(batch) * tbl_width) {
    throw std::invalid_argument("block table must be [batch, tbl_width]");
  }
  check_lens_count(lens, batch);
  if (lens != nullptr) {
    for (int b = 0; b < batch; ++b) {
      if ((*lens)[b] < 0 || (*lens)[b] > cap) {
        throw std::invalid_argument("lens entries must be within [0, table width * page]");
      }
    }
  }
  auto n_of = [&](int b) { return lens != nullptr ? (*lens)[b] : cap; };
  for (int b = 0; b < batch; ++b) {
    const int pages = static_cast<int>((static_cast<i64>(n_of(b)) + page - 1) / page);
    for (int j = 0; j < pages; ++j) {
      const int blk = table[static_cast<std::size_t>(b) * tbl_width + j];
      if (blk < 0 || blk >= num_blocks) {
        throw std::invalid_argument("block table entries must be valid pool block ids");
      }
    }
  }
  return decode_all(q, k_pool, v_pool, batch, heads, kv_heads, dim, n_of, [&](int b, int kvh, int t) {
    const std::size_t blk = static_cast<std::size_t>(table[static_cast<std::size_t>(b) * tbl_width + t / page]);
    return ((blk * kv_heads + kvh) * page + t % page) * dim;
  });
}

std::vector<float> attention_prefill_cpu(Span<const float> q, Span<const float> k,
                                         Span<const float> v, int batch, int heads,
                                         int kv_heads, int seq, int dim, bool causal) {
  check_attention_shapes(batch, heads, kv_heads, seq, dim);
  const i64 nq = count_of({batch, heads, seq, dim});
  const i64 nkv = count_of({batch, kv_heads, seq, dim});
  if (shorter(q, nq) || shorter(k, nkv) || shorter(v, nkv)) size_mismatch();
  std::vector<float> out(static_cast<std::size_t>(nq), 0.0f);
  if (nq == 0) return out;
  const int group = heads / kv_heads;
  const float inv = inv_sqrt_dim(dim);
  RowScratch sc(dim, seq, group);
  std::vector<float*> rows(group);
  for (int b = 0; b < batch; ++b) {
    for (int kvh = 0; kvh < kv_heads; ++kvh) {
      const std::size_t slab = (static_cast<std::size_t>(b) * kv_heads + kvh) * seq * dim;
      auto krow = [&](int t) { return k.data() + slab + static_cast<std::size_t>(t) * dim; };
      auto vrow = [&](int t) { return v.data() + slab + static_cast<std::size_t>(t) * dim; };
      sc.load_keys(seq, krow);
      for (int i = 0; i < seq; ++i) {
        const int n = causal ? i + 1 : seq;
        for (int g = 0; g < group; ++g) {
          const std::size_t off =
              ((static_cast<std::size_t>(b) * heads + kvh * group + g) * seq + i) * dim;
          sc.score(q.data() + off, n, inv, g);
          rows[g] = out.data() + off;
        }
        weigh_values(sc, group, n, dim, vrow, rows.data());
      }
    }
  }
  return out;
}

namespace {

void check_append_dim(int dim) {
  if ((dim & 3) != 0) throw std::invalid_argument("dim must be a multiple of 4");
}

void append_mismatch() { throw std::invalid_argument("kv append operand size mismatch"); }

void append_rows(const std::vector<float>& k_new, const std::vector<float>& v_new,
                 std::vector<float>& k_dst, std::vector<float>& v_dst, int b, int kv_heads,
                 int dim, i64 dst_head_stride, i64 dst_row) {
  for (int h = 0; h < kv_heads; ++h) {
    const std::size_t src = (static_cast<std::size_t>(b) * kv_heads + h) * dim;
    const std::size_t dst = static_cast<std::size_t>((h * dst_head_stride + dst_row) * dim);
    std::memmove(k_dst.data() + dst, k_new.data() + src, static_cast<std::size_t>(dim) * sizeof(float));
    std::memmove(v_dst.data() + dst, v_new.data() + src, static_cast<std::size_t>(dim) * sizeof(float));
  }
}

}  // namespace

void kv_append_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                   const std::vector<int>& lens, std::vector<float>& k_cache,
                   std::vector<float>& v_cache, int batch, int kv_heads, int dim, int rows) {
  check_append_dim(dim);
  const i64 nnew = count_of({batch, kv_heads, dim});
  const i64 ncache = count_of({batch, kv_heads, rows, dim});
  if (static_cast<std::size_t>(static_cast<unsigned>(batch)) > lens.size()) append_mismatch();
  if (shorter(k_new, nnew) || shorter(v_new, nnew)) append_mismatch();
  if (shorter(k_cache, ncache) || shorter(v_cache, ncache)) append_mismatch();
  if (batch <= 0) return;
  for (int b = 0; b < batch; ++b) {
    const int p = lens[b];
    if (p < 0 || p >= rows) throw std::invalid_argument("lens entries must be within [0, cache rows)");
    if (kv_heads <= 0 || dim <= 0) continue;
    append_rows(k_new, v_new, k_cache, v_cache, b, kv_heads, dim, rows,
                static_cast<i64>(b) * kv_heads * rows + p);
  }
}

void kv_append_paged_cpu(const std::vector<float>& k_new, const std::vector<float>& v_new,
                         const std::vector<int>& table, const std::vector<int>& lens,
                         std::vector<float>& k_pool, std::vector<float>& v_pool, int batch,
                         int kv_heads, int dim, int page, int tbl_width, int num_blocks) {
  check_append_dim(dim);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const i64 nnew = count_of({batch, kv_heads, dim});
  const i64 npool = count_of({num_blocks, kv_heads, page, dim});
  if (static_cast<std::size_t>(static_cast<unsigned>(batch)) > lens.size()) append_mismatch();
  if (static_cast<i64>(table.size()) < static_cast<i64>(batch) * tbl_width) append_mismatch();
  if (shorter(k_new, nnew) || shorter(v_new, nnew)) append_mismatch();
  if (shorter(k_pool, npool) || shorter(v_pool, npool)) append_mismatch();
  if (batch <= 0) return;
  const i64 cap = count_of({tbl_width, page});  // 64-bit: a wrapped product is no capacity
  for (int b = 0; b < batch; ++b) {
    const int p = lens[b];
    if (p < 0 || p >= cap) {
      throw std::invalid_argument("lens entries must be within [0, table width * page)");
    }
    const int blk = table[static_cast<std::size_t>(b) * tbl_width + p / page];
    if (blk < 0 || blk >= num_blocks) {
      throw std::invalid_argument("block table entries must be valid pool block ids");
    }
    if (kv_heads <= 0 || dim <= 0) continue;
    append_rows(k_new, v_new, k_pool, v_pool, b, kv_heads, dim, page,
                static_cast<i64>(blk) * kv_heads * page + p % page);
  }
}

}  // namespace tarnwick
