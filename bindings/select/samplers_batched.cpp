#include "bindings/select/samplers_batched.h"

#include "bindings/select/batched_bodies.h"
#include "kernels/select/batched.h"
#include "kernels/select/methods.h"
#include "kernels/select/samplers_cpu.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

namespace tarnwick {
namespace {

float f32(double x) { return static_cast<float>(x); }

}  // namespace

// Methods with one float parameter: its check, the CPU reference and the GPU entry.
#define TW_DEFINE_BATCHED(name, method)                                                        \
  Tokens py_sample_##name##_batched_cpu(const ArrF32& logits, int rows, int n, double param, double t,     \
                                        const ArrI64& seeds) {                                             \
    return batched_cpu_body(logits, rows, n, t, seeds, [&] { check_param(Method::method, param); },                                       \
                    [&](Span<const float> x, Span<const long long> s) {                                     \
                      return sample_##name##_batched_cpu(x, rows, n, f32(param), f32(t), s);               \
                    });                                                                                    \
  }                                                                                                        \
  Tokens py_sample_##name##_batched(const ArrF32& logits, int rows, int n, double param, double t,         \
                                    const ArrI64& seeds) {                                                 \
    return batched_staged_body(logits, rows, n, t, seeds, method_record(Method::method).batched_label, [&] { check_param(Method::method, param); },                             \
                       [&](const float* x, const Seeds& s, cudaStream_t st) {                              \
                         return sample_##name##_batched_launch(x, rows, n, f32(param), f32(t), s, st);     \
                       });                                                                                 \
  }                                                                                                        \
  Tokens py_sample_##name##_batched_launch(const py::int_& logits, int rows, int n, double param,          \
                                           double t, const ArrI64& seeds, std::uint64_t stream) {          \
    return batched_launch_body(logits, rows, n, t, seeds, stream, [&] { check_param(Method::method, param); },                            \
                       [&](const float* x, const Seeds& s, cudaStream_t st) {                              \
                         return sample_##name##_batched_launch(x, rows, n, f32(param), f32(t), s, st);     \
                       });                                                                                 \
  }

TW_ONE_PARAM_METHODS(TW_DEFINE_BATCHED)
#undef TW_DEFINE_BATCHED

Tokens py_sample_topk_batched_cpu(const ArrF32& logits, int rows, int n, int k, double t, const ArrI64& seeds) {
  return batched_cpu_body(logits, rows, n, t, seeds, [&] { check_topk(k); }, [&](Span<const float> x, Span<const long long> s) {
    return sample_topk_batched_cpu(x, rows, n, k, f32(t), s);
  });
}

Tokens py_sample_topk_batched(const ArrF32& logits, int rows, int n, int k, double t, const ArrI64& seeds) {
  return batched_staged_body(logits, rows, n, t, seeds, method_record(Method::kTopK).batched_label, [&] { check_topk(k); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return sample_topk_batched_launch(x, rows, n, k, f32(t), s, st);
                     });
}

Tokens py_sample_topk_batched_launch(const py::int_& logits, int rows, int n, int k, double t, const ArrI64& seeds,
                                     std::uint64_t stream) {
  return batched_launch_body(logits, rows, n, t, seeds, stream, [&] { check_topk(k); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return sample_topk_batched_launch(x, rows, n, k, f32(t), s, st);
                     });
}

Tokens py_sample_xtc_batched_cpu(const ArrF32& logits, int rows, int n, int top_n, double probability, double t,
                                 const ArrI64& seeds) {
  return batched_cpu_body(logits, rows, n, t, seeds, [&] { check_xtc(top_n, probability); },
                  [&](Span<const float> x, Span<const long long> s) {
                    return sample_xtc_batched_cpu(x, rows, n, top_n, f32(probability), f32(t), s);
                  });
}

Tokens py_sample_xtc_batched(const ArrF32& logits, int rows, int n, int top_n, double probability, double t,
                             const ArrI64& seeds) {
  return batched_staged_body(logits, rows, n, t, seeds, method_record(Method::kXtc).batched_label, [&] { check_xtc(top_n, probability); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return sample_xtc_batched_launch(x, rows, n, top_n, f32(probability), f32(t), s, st);
                     });
}

Tokens py_sample_xtc_batched_launch(const py::int_& logits, int rows, int n, int top_n, double probability,
                                    double t, const ArrI64& seeds, std::uint64_t stream) {
  return batched_launch_body(logits, rows, n, t, seeds, stream, [&] { check_xtc(top_n, probability); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return sample_xtc_batched_launch(x, rows, n, top_n, f32(probability), f32(t), s, st);
                     });
}

namespace {

void check_mirostat_batched(int rows, double tau, double eta, double t, const ArrF32& mus) {
  check_mirostat(tau, eta);
  check_temperature(t);
  if (mus.ndim() != 1 || mus.shape(0) != rows) {
    throw std::invalid_argument("mus must be 1-D with one entry per row");
  }
}

py::tuple mirostat_result(const std::vector<std::pair<long long, float>>& pairs) {
  std::vector<long long> tokens(pairs.size());
  std::vector<float> mus(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    tokens[i] = pairs[i].first;
    mus[i] = pairs[i].second;
  }
  return py::make_tuple(array_from_vec_i64(tokens),
                        array_from_vec_f32(mus, {static_cast<std::int64_t>(mus.size())}));
}

std::vector<float> mus_vector(const ArrF32& mus) {
  return std::vector<float>(mus.data(), mus.data() + mus.shape(0));
}

}  // namespace

py::tuple py_sample_mirostat_batched_cpu(const ArrF32& logits, int rows, int n, const ArrF32& mus, double tau,
                                         double eta, double t, const ArrI64& seeds) {
  check_logits_2d(logits, rows, n);
  check_mirostat_batched(rows, tau, eta, t, mus);
  check_seeds(seeds, rows);
  const Span<const float> m(mus.data(), static_cast<std::size_t>(mus.shape(0)));
  return mirostat_result(
      sample_mirostat_batched_cpu(view_of(logits), rows, n, m, f32(tau), f32(eta), f32(t), view_i64(seeds)));
}

// Each row is a complete single-row call that waits for its stream: no final
// synchronisation.
py::tuple py_sample_mirostat_batched(const ArrF32& logits, int rows, int n, const ArrF32& mus, double tau, double eta,
                                     double t, const ArrI64& seeds) {
  check_logits_2d(logits, rows, n);
  check_mirostat_batched(rows, tau, eta, t, mus);
  check_seeds(seeds, rows);
  if (rows == 0) return mirostat_result({});
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * sizeof(float);
  StagedCall call(method_record(Method::kMirostat).batched_label);
  const float* d_logits = call.input<float>(logits.data(), bytes);
  call.upload();
  const std::vector<float> m = mus_vector(mus);
  const Seeds s = vec_from_array_i64(seeds);
  return mirostat_result(sample_mirostat_batched_launch(d_logits, rows, n, m, f32(tau), f32(eta), f32(t), s, nullptr));
}

py::tuple py_sample_mirostat_batched_launch(const py::int_& logits, int rows, int n, const ArrF32& mus, double tau,
                                            double eta, double t, const ArrI64& seeds, std::uint64_t stream) {
  check_rows_n(rows, n);
  check_mirostat_batched(rows, tau, eta, t, mus);
  check_seeds(seeds, rows);
  const std::vector<float> m = mus_vector(mus);
  const Seeds s = vec_from_array_i64(seeds);
  return mirostat_result(sample_mirostat_batched_launch(device_ptr<const float>(logits), rows, n, m, f32(tau),
                                                        f32(eta), f32(t), s, as_stream(stream)));
}

// ---- Batched decode step: penalty from each row's ragged history, then top-p.

namespace {

// Offsets (and the ids' range), penalty and p; the temperature and seeds follow.
void check_history(const ArrI64& ids, const ArrI64& offs, int rows, int n, double penalty, double p) {
  check_offsets(ids, offs, rows, n, "sampled_ids");
  check_penalty(penalty);
  check_param(Method::kTopP, p);
}

}  // namespace

Tokens py_decode_step_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids, const ArrI64& offs,
                                  double penalty, double p, double t, const ArrI64& seeds) {
  return batched_cpu_body(logits, rows, n, t, seeds, [&] { check_history(ids, offs, rows, n, penalty, p); },
                  [&](Span<const float> x, Span<const long long> s) {
                    return decode_step_batched_cpu(x, rows, n, view_i64(ids), view_i64(offs),
                                                   f32(penalty), f32(p), f32(t), s);
                  });
}

Tokens py_decode_step_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids, const ArrI64& offs,
                              double penalty, double p, double t, const ArrI64& seeds) {
  return batched_staged_body(logits, rows, n, t, seeds, "decode step batched kernel",
                     [&] { check_history(ids, offs, rows, n, penalty, p); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return decode_step_batched_launch(x, rows, n, vec_from_array_i64(ids),
                                                         vec_from_array_i64(offs), f32(penalty), f32(p), f32(t), s,
                                                         st);
                     });
}

Tokens py_decode_step_batched_launch(const py::int_& logits, int rows, int n, const ArrI64& ids,
                                     const ArrI64& offs, double penalty, double p, double t, const ArrI64& seeds,
                                     std::uint64_t stream) {
  return batched_launch_body(logits, rows, n, t, seeds, stream, [&] { check_history(ids, offs, rows, n, penalty, p); },
                     [&](const float* x, const Seeds& s, cudaStream_t st) {
                       return decode_step_batched_launch(x, rows, n, vec_from_array_i64(ids),
                                                         vec_from_array_i64(offs), f32(penalty), f32(p), f32(t), s,
                                                         st);
                     });
}

}  // namespace tarnwick
