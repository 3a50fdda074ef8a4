// CPU reference samplers: the rules carried out literally, in the precision and summation
// order every other form is compared against.
#include "kernels/select/methods.h"
#include "kernels/select/penalties.h"
#include "kernels/select/samplers_cpu.h"
#include "kernels/select/sampling_rules.cuh"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace tarnwick {
namespace {

void require_row(Span<const float> logits) {
  if (logits.empty()) throw std::invalid_argument("sample of empty logits");
}

// The checks of a one-parameter method: the row, the parameter, the temperature.
void check_one_param_row(Span<const float> logits, Method m, float param, float t) {
  require_row(logits);
  check_param(m, param);
  require_temperature(t);
}

// One row in candidate order: scores y_i = x_i * (1 / t) and the sorted positions.
struct OrderedRow {
  std::vector<float> y;
  std::vector<std::uint32_t> order;
  float y_top;

  // The whole row in order.
  OrderedRow(Span<const float> x, float t) : OrderedRow(x, t, x.size()) {}

  // Only the first `lead` positions in order (the rest in no order): the order is a strict
  // total one, so these are the same positions a full sort gives.
  OrderedRow(Span<const float> x, float t, std::size_t lead) : y(x.size()), order(x.size()) {
    const float s = 1.0f / t;
    for (std::size_t i = 0; i < x.size(); ++i) {
      y[i] = x[i] * s;
      order[i] = static_cast<std::uint32_t>(i);
    }
    auto before = [this](std::uint32_t a, std::uint32_t b) { return candidate_before(y[a], a, y[b], b); };
    lead = std::min(std::max<std::size_t>(lead, 1), order.size());
    if (lead < order.size()) std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lead - 1),
                                              order.end(), before);
    std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(lead), before);
    y_top = y[order[0]];
  }

  int n() const { return static_cast<int>(order.size()); }
  float score(int r) const { return y[order[static_cast<std::size_t>(r)]]; }
  float weight(int r) const { return std::exp(score(r) - y_top); }
  double offset(int r) const { return static_cast<double>(score(r)) - static_cast<double>(y_top); }
  long long token(int r) const { return static_cast<long long>(order[static_cast<std::size_t>(r)]); }
};

// Positions min-p can keep: with finite scores the weights fall along the order, so the
// prefix is every token whose weight reaches min_p (plus one for the test that ends it). A
// NaN or infinite score asks for the whole order.
std::size_t minp_lead(Span<const float> x, float t, float min_p) {
  const float s = 1.0f / t;
  float top = -std::numeric_limits<float>::infinity();
  for (float v : x) {
    const float y = v * s;
    if (!std::isfinite(y)) return x.size();
    top = std::max(top, y);
  }
  std::size_t keep = 0;
  for (float v : x) keep += std::exp(v * s - top) < min_p ? 0 : 1;
  return keep + 1;
}

// Draw from the prefix [0, m) of a row.
long long draw_prefix(const OrderedRow& row, int m, unsigned long long seed) {
  auto w = [&row](int r) { return row.weight(r); };
  const float kept = kept_weight(0, m - 1, w);
  return row.token(select_position(0, m - 1, kept, seed_uniform(seed), w));
}

double mass_double(const OrderedRow& row) {
  double z = 0.0;
  for (int r = 0; r < row.n(); ++r) z += static_cast<double>(row.weight(r));
  return z;
}

double offset_mass_double(const OrderedRow& row) {
  double a = 0.0;
  for (int r = 0; r < row.n(); ++r) a += row.offset(r) * static_cast<double>(row.weight(r));
  return a;
}

// First position r with threshold > p_r = w_r / Z, at least 1; n when none.
int first_below_probability(const OrderedRow& row, double threshold, double z) {
  return probability_prefix(row.n(), threshold, z, [&row](int r) { return row.weight(r); });
}

void require_rows(int rows) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
}

void require_logits_size(Span<const float> logits, int rows, int n) {
  const long long need = static_cast<long long>(rows) * static_cast<long long>(n);
  if (static_cast<long long>(logits.size()) < need) {
    throw std::invalid_argument("logits size must be at least rows * n");
  }
}

Span<const float> row_of(Span<const float> logits, int r, int n) {
  return logits.subspan(static_cast<std::size_t>(r) * static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Shape checks of the nine batched samplers, then each row through `one`.
template <typename One>
std::vector<long long> batched(Span<const float> logits, int rows, int n,
                               Span<const long long> seeds, One one) {
  require_rows(rows);
  if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
  require_logits_size(logits, rows, n);
  std::vector<long long> tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  if (rows == 0) return tokens;
  // A negative n would make every row slice meaningless.
  if (n < 0) throw std::invalid_argument("sample of empty logits");
  for (int r = 0; r < rows; ++r) {
    tokens.push_back(one(row_of(logits, r, n), static_cast<unsigned long long>(seeds[static_cast<std::size_t>(r)])));
  }
  return tokens;
}

}  // namespace

// ---------------------------------------------------------------- single-row samplers

long long sample_topp_cpu(Span<const float> logits, float p, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kTopP, p, t);
  const OrderedRow row(logits, t);
  auto w = [&row](int r) { return row.weight(r); };
  const float z = kept_weight(0, row.n() - 1, w);
  float kept = 0.0f;
  const int m = topp_prefix(row.n(), z, p, w, &kept);
  return row.token(select_position(0, m - 1, kept, seed_uniform(seed), w));
}

long long sample_topk_cpu(Span<const float> logits, int k, float t, unsigned long long seed) {
  require_row(logits);
  check_topk(k);
  require_temperature(t);
  // Only the k best take part: order no further.
  const OrderedRow row(logits, t, static_cast<std::size_t>(k));
  return draw_prefix(row, std::min(k, row.n()), seed);
}

long long sample_minp_cpu(Span<const float> logits, float min_p, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kMinP, min_p, t);
  const OrderedRow row(logits, t, minp_lead(logits, t, min_p));
  return draw_prefix(row, minp_prefix(row.n(), min_p, [&row](int r) { return row.weight(r); }), seed);
}

long long sample_topa_cpu(Span<const float> logits, float top_a, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kTopA, top_a, t);
  const OrderedRow row(logits, t);
  const double z = mass_double(row);
  return draw_prefix(row, first_below_probability(row, topa_threshold(z, top_a), z), seed);
}

long long sample_nsigma_cpu(Span<const float> logits, float nsigma, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kNSigma, nsigma, t);
  const OrderedRow row(logits, t);
  double s1 = 0.0;
  double s2 = 0.0;
  for (int r = 0; r < row.n(); ++r) {
    const double d = row.offset(r);
    s1 += d;
    s2 += d * d;
  }
  const double threshold = nsigma_threshold(s1, s2, row.n(), row.y_top, nsigma);
  int m = row.n();
  for (int r = 0; r < row.n(); ++r) {
    if (threshold > static_cast<double>(row.score(r))) {
      m = r == 0 ? 1 : r;
      break;
    }
  }
  return draw_prefix(row, m, seed);
}

long long sample_eta_cpu(Span<const float> logits, float eta, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kEta, eta, t);
  const OrderedRow row(logits, t);
  const double z = mass_double(row);
  const double a = offset_mass_double(row);
  return draw_prefix(row, first_below_probability(row, eta_epsilon(z, a, eta), z), seed);
}

long long sample_typical_cpu(Span<const float> logits, float typical, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kTypical, typical, t);
  const OrderedRow row(logits, t);
  const int n = row.n();
  const double z = mass_double(row);
  const double e = offset_mass_double(row) / z;
  auto w = [&row](int r) { return row.weight(r); };
  auto d = [&row](int r) { return row.offset(r); };
  int lo = 0;
  int hi = 0;
  double mass = 0.0;
  typical_window(n, z, e, typical, w, d, &lo, &hi, &mass);
  return row.token(typical_select(lo, hi, mass, seed_uniform(seed), w));
}

long long sample_tfs_cpu(Span<const float> logits, float z_param, float t, unsigned long long seed) {
  check_one_param_row(logits, Method::kTailFree, z_param, t);
  const OrderedRow row(logits, t);
  const int n = row.n();
  std::vector<float> w(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) w[static_cast<std::size_t>(r)] = row.weight(r);
  double z = 0.0;
  for (float v : w) z += static_cast<double>(v);
  std::vector<float> q(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) q[static_cast<std::size_t>(r)] = static_cast<float>(static_cast<double>(w[static_cast<std::size_t>(r)]) / z);
  int m = n;
  if (n >= 3) {
    std::vector<float> d(static_cast<std::size_t>(n - 2));
    float dmax = 0.0f;
    for (int j = 0; j + 2 < n; ++j) {
      const std::size_t k = static_cast<std::size_t>(j);
      const float twice = q[k + 1] + q[k + 1];
      const float curv = twice - q[k];
      d[k] = std::fabs(curv - q[k + 2]);
      if (d[k] > dmax) dmax = d[k];
    }
    if (dmax != 0.0f) {
      const float threshold = static_cast<float>((1.0 - static_cast<double>(z_param)) * static_cast<double>(dmax));
      for (int r = 2; r < n; ++r) {
        if (d[static_cast<std::size_t>(r - 2)] < threshold) {
          m = r;
          break;
        }
      }
    }
  }
  auto wf = [&w](int r) { return w[static_cast<std::size_t>(r)]; };
  const float kept = kept_weight(0, m - 1, wf);
  return row.token(select_position(0, m - 1, kept, seed_uniform(seed), wf));
}

long long sample_xtc_cpu(Span<const float> logits, int top_n, float probability, float t,
                         unsigned long long seed) {
  require_row(logits);
  check_xtc(top_n, probability);
  require_temperature(t);
  const OrderedRow row(logits, t);
  const int n = row.n();
  const int a = xtc_first_kept(top_n, probability, n, seed);
  auto w = [&row](int r) { return row.weight(r); };
  const float kept = kept_weight(a, n - 1, w);
  return row.token(select_position(a, n - 1, kept, seed_uniform(seed), w));
}

std::pair<long long, float> sample_mirostat_cpu(Span<const float> logits, float mu, float tau,
                                                float eta, float t, unsigned long long seed) {
  require_row(logits);
  check_mirostat(tau, eta);
  check_mu(mu);
  require_temperature(t);
  const OrderedRow row(logits, t);
  const int n = row.n();
  std::vector<float> w(static_cast<std::size_t>(n));
  for (int r = 0; r < n; ++r) w[static_cast<std::size_t>(r)] = row.weight(r);
  float z = 0.0f;
  for (float v : w) z += v;
  auto wf = [&w](int r) { return w[static_cast<std::size_t>(r)]; };
  const int m = mirostat_prefix(n, mirostat_threshold(mu, z), wf);
  const float kept = kept_weight(0, m - 1, wf);
  const int j = select_position(0, m - 1, kept, seed_uniform(seed), wf);
  return {row.token(j), mirostat_update(mu, z, w[static_cast<std::size_t>(j)], tau, eta)};
}

// ---------------------------------------------------------------- batched samplers

#define TW_BATCHED_CPU(name, method)                                                                         \
  std::vector<long long> sample_##name##_batched_cpu(Span<const float> logits, int rows, int n,      \
                                                     float param, float t, Span<const long long> seeds) { \
    return batched(logits, rows, n, seeds, [&](Span<const float> row, unsigned long long s) {         \
      return sample_##name##_cpu(row, param, t, s);                                                          \
    });                                                                                                      \
  }
TW_ONE_PARAM_METHODS(TW_BATCHED_CPU)
#undef TW_BATCHED_CPU

std::vector<long long> sample_topk_batched_cpu(Span<const float> logits, int rows, int n, int k,
                                               float t, Span<const long long> seeds) {
  return batched(logits, rows, n, seeds, [&](Span<const float> row, unsigned long long s) {
    return sample_topk_cpu(row, k, t, s);
  });
}

std::vector<long long> sample_xtc_batched_cpu(Span<const float> logits, int rows, int n, int top_n,
                                              float probability, float t, Span<const long long> seeds) {
  return batched(logits, rows, n, seeds, [&](Span<const float> row, unsigned long long s) {
    return sample_xtc_cpu(row, top_n, probability, t, s);
  });
}

std::vector<std::pair<long long, float>> sample_mirostat_batched_cpu(Span<const float> logits, int rows,
                                                                     int n, Span<const float> mus,
                                                                     float tau, float eta, float t,
                                                                     Span<const long long> seeds) {
  require_rows(rows);
  std::vector<std::pair<long long, float>> out;
  if (rows == 0) return out;
  if (n <= 0) throw std::invalid_argument("sample of empty logits");
  check_mirostat(tau, eta);
  require_temperature(t);
  if (static_cast<int>(mus.size()) != rows) throw std::invalid_argument("mus must have one entry per row");
  for (float mu : mus) check_mu(mu);
  if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
  require_logits_size(logits, rows, n);
  out.reserve(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    out.push_back(sample_mirostat_cpu(row_of(logits, r, n), mus[i], tau, eta, t,
                                      static_cast<unsigned long long>(seeds[i])));
  }
  return out;
}

std::vector<long long> decode_step_batched_cpu(Span<const float> logits, int rows, int n,
                                               Span<const long long> ids,
                                               Span<const long long> offsets, float penalty, float p,
                                               float t, Span<const long long> seeds) {
  require_rows(rows);
  if (static_cast<int>(seeds.size()) != rows) throw std::invalid_argument("seeds must have one entry per row");
  require_logits_size(logits, rows, n);
  if (offsets.size() != static_cast<std::size_t>(rows) + 1) {
    throw std::invalid_argument("sampled_ids offsets must have rows + 1 entries");
  }
  if (offsets[0] != 0 || offsets[static_cast<std::size_t>(rows)] != static_cast<long long>(ids.size())) {
    throw std::invalid_argument("sampled_ids offsets must start at 0 and end at its length");
  }
  for (std::size_t j = 1; j < offsets.size(); ++j) {
    if (offsets[j] < offsets[j - 1]) throw std::invalid_argument("sampled_ids offsets must be non-decreasing");
  }
  check_penalty(penalty);
  std::vector<long long> tokens;
  tokens.reserve(static_cast<std::size_t>(rows));
  if (rows == 0) return tokens;
  if (n < 0) throw std::invalid_argument("sample of empty logits");
  for (int r = 0; r < rows; ++r) {
    const std::size_t i = static_cast<std::size_t>(r);
    Span<const float> row = row_of(logits, r, n);
    std::vector<float> penalised;
    if (!ids.empty()) {
      const std::size_t start = static_cast<std::size_t>(offsets[i]);
      penalised = repetition_penalty_cpu(row, ids.subspan(start, static_cast<std::size_t>(offsets[i + 1]) - start),
                                         penalty);
      row = penalised;
    }
    tokens.push_back(sample_topp_cpu(row, p, t, static_cast<unsigned long long>(seeds[i])));
  }
  return tokens;
}

}  // namespace tarnwick
