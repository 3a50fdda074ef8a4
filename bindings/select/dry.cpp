#include "bindings/select/dry.h"

#include "bindings/select/batched_bodies.h"
#include "kernels/select/dry.h"

#include <limits>
#include <stdexcept>
#include <vector>

namespace tarnwick {

long long py_sample_dry_cpu(const ArrF32& logits, const ArrI64& token_ids, int allowed_length, double multiplier,
                            double t, std::uint64_t seed) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
  const std::int64_t n = logits.shape(0);
  const std::int64_t m = element_count(token_ids);
  std::vector<long long> history;
  history.reserve(static_cast<std::size_t>(m));
  for (std::int64_t i = 0; i < m; ++i) {
    const long long id = token_ids.at(i);  // an IndexError for an array of another dimension
    if (id < 0 || id >= n) throw std::invalid_argument("token_ids values must be in [0, vocab)");
    history.push_back(id);
  }
  return sample_dry_cpu(view_of(logits), history, allowed_length, seed, static_cast<float>(multiplier),
                        static_cast<float>(t));
}

long long py_sample_dry(const ArrF32& logits, const ArrI64& token_ids, int allowed_length, double multiplier, double t,
                        std::uint64_t seed) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
  const std::int64_t n = logits.shape(0);
  if (n == 0) throw std::invalid_argument("sample of empty logits");
  if (n > std::numeric_limits<int>::max()) throw std::invalid_argument("logits has too many elements");
  // The history is read flat, whatever its shape.
  const std::int64_t m = element_count(token_ids);
  if (m > std::numeric_limits<int>::max()) throw std::invalid_argument("token_ids has too many elements");
  const std::int64_t* ids = token_ids.data();
  for (std::int64_t i = 0; i < m; ++i) {
    if (ids[i] < 0 || ids[i] >= n) throw std::invalid_argument("token_ids values must be in [0, vocab)");
  }
  StagedCall call("sample dry kernel");
  const float* d_logits = call.input<float>(logits.data(), static_cast<std::size_t>(n) * sizeof(float));
  const long long* d_ids = call.input<long long>(ids, static_cast<std::size_t>(m) * sizeof(long long));
  call.upload();
  const long long token = sample_dry_launch(d_logits, static_cast<int>(n), d_ids, static_cast<int>(m), allowed_length,
                                            seed, nullptr, static_cast<float>(multiplier), static_cast<float>(t));
  call.sync();
  return token;
}

long long py_sample_dry_launch(const py::int_& logits, int n, const py::int_& token_ids, int m, int allowed_length,
                               double multiplier, double t, std::uint64_t seed, std::uint64_t stream) {
  const long long* d_ids = device_ptr<const long long>(token_ids);
  const float* d_logits = device_ptr<const float>(logits);
  return sample_dry_launch(d_logits, n, d_ids, m, allowed_length, seed, as_stream(stream),
                           static_cast<float>(multiplier), static_cast<float>(t));
}

namespace {

auto history_check(const ArrI64& ids, const ArrI64& offs, int rows, int n) {
  return [&ids, &offs, rows, n] { check_offsets(ids, offs, rows, n, "sampled_ids"); };
}

}  // namespace

py::array_t<std::int64_t> py_sample_dry_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                    const ArrI64& offs, int allowed_length, double multiplier,
                                                    double t, const ArrI64& seeds) {
  return batched_cpu_body(logits, rows, n, t, seeds, history_check(ids, offs, rows, n),
                          [&](Span<const float> x, Span<const long long> s) {
                            return sample_dry_batched_cpu(x, rows, n, view_i64(ids), view_i64(offs), allowed_length, s,
                                                          static_cast<float>(multiplier), static_cast<float>(t));
                          });
}

py::array_t<std::int64_t> py_sample_dry_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                const ArrI64& offs, int allowed_length, double multiplier, double t,
                                                const ArrI64& seeds) {
  return batched_staged_body(logits, rows, n, t, seeds, "sample dry batched kernel",
                             history_check(ids, offs, rows, n), [&](const float* x, const Seeds& s, cudaStream_t st) {
                               return sample_dry_batched_launch(x, rows, n, vec_from_array_i64(ids),
                                                                vec_from_array_i64(offs), allowed_length, s, st,
                                                                static_cast<float>(multiplier),
                                                                static_cast<float>(t));
                             });
}

py::array_t<std::int64_t> py_sample_dry_batched_launch(const py::int_& logits, int rows, int n, const ArrI64& ids,
                                                       const ArrI64& offs, int allowed_length, double multiplier,
                                                       double t, const ArrI64& seeds, std::uint64_t stream) {
  return batched_launch_body(logits, rows, n, t, seeds, stream, history_check(ids, offs, rows, n),
                             [&](const float* x, const Seeds& s, cudaStream_t st) {
                               return sample_dry_batched_launch(x, rows, n, vec_from_array_i64(ids),
                                                                vec_from_array_i64(offs), allowed_length, s, st,
                                                                static_cast<float>(multiplier),
                                                                static_cast<float>(t));
                             });
}

}  // namespace tarnwick
