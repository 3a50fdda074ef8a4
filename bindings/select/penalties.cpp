#include "bindings/select/penalties.h"

#include "bindings/select/sampling_checks.h"
#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/select/penalties.h"

#include <limits>
#include <stdexcept>

namespace tarnwick {
namespace {

void require_1d(const ArrF32& logits) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
}

// The launchers count logits and ids in 32 bits.
void require_int32_count(std::int64_t count, const char* what) {
  if (count > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string(what) + " has too many elements");
  }
}

void require_ids_in_range(const std::vector<long long>& ids, std::int64_t n) {
  for (long long id : ids) {
    if (id < 0 || id >= n) throw std::invalid_argument("token id out of range");
  }
}

// Stages one row of logits and its id list, runs `launch(d_logits, d_ids, n, m, d_out)`
// on the null stream and returns the rewritten row.
template <typename Launch>
py::array_t<float> staged_single_row(const ArrF32& logits, const std::vector<long long>& ids, const char* label,
                                     Launch launch) {
  const std::int64_t n = element_count(logits);
  require_int32_count(n, "logits");
  require_int32_count(static_cast<std::int64_t>(ids.size()), "token_ids");
  require_ids_in_range(ids, n);
  py::array_t<float> out = new_array_f32({n});
  if (n == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  const std::size_t id_bytes = ids.size() * sizeof(long long);
  StagedCall call(label);
  const float* d_logits = call.input<float>(logits.data(), bytes);
  const long long* d_ids = call.input<long long>(ids.data(), id_bytes);
  float* d_out = call.output<float>(bytes);
  call.upload();
  launch(d_logits, d_ids, static_cast<int>(n), static_cast<int>(ids.size()), d_out);
  call.finish(out, d_out, bytes);
  return out;
}

void check_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids, const ArrI64& offs,
                   double repetition) {
  check_logits_2d(logits, rows, n);
  check_offsets(ids, offs, rows, n, "token_ids");
  if (!(repetition > 0.0)) throw std::invalid_argument("repetition must be > 0");
}

}  // namespace

py::array_t<float> py_repetition_penalty_cpu(const ArrF32& logits, const py::sequence& token_ids, double penalty) {
  require_1d(logits);
  if (!(penalty > 0.0)) throw std::invalid_argument("penalty must be > 0");
  const std::vector<long long> ids = int_sequence(token_ids);
  py::array_t<float> out = new_array_f32(shape_of(logits));
  repetition_penalty_cpu(view_of(logits), ids, static_cast<float>(penalty), out_view(out));
  return out;
}

py::array_t<float> py_repetition_penalty(const ArrF32& logits, const py::sequence& token_ids, double penalty) {
  require_1d(logits);
  if (!(penalty > 0.0)) throw std::invalid_argument("penalty must be > 0");
  const std::vector<long long> ids = int_sequence(token_ids);
  const float p = static_cast<float>(penalty);
  return staged_single_row(logits, ids, "repetition_penalty kernel",
                           [p](const float* d_logits, const long long* d_ids, int n, int m, float* d_out) {
                             repetition_penalty_launch(d_logits, d_ids, n, m, d_out, nullptr, p);
                           });
}

void py_repetition_penalty_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                                  int m, float penalty, std::uint64_t stream) {
  float* d_out = device_ptr<float>(out);
  const long long* d_ids = device_ptr<const long long>(token_ids);
  const float* d_logits = device_ptr<const float>(logits);
  repetition_penalty_launch(d_logits, d_ids, n, m, d_out, as_stream(stream), penalty);
}

py::array_t<float> py_logit_penalties_cpu(const ArrF32& logits, const py::sequence& token_ids, double repetition,
                                          double presence, double frequency) {
  require_1d(logits);
  if (!(repetition > 0.0)) throw std::invalid_argument("repetition must be > 0");
  const std::vector<long long> ids = int_sequence(token_ids);
  py::array_t<float> out = new_array_f32(shape_of(logits));
  logit_penalties_cpu(view_of(logits), ids, static_cast<float>(repetition), static_cast<float>(presence),
                      static_cast<float>(frequency), out_view(out));
  return out;
}

py::array_t<float> py_logit_penalties(const ArrF32& logits, const py::sequence& token_ids, double repetition,
                                      double presence, double frequency) {
  require_1d(logits);
  if (!(repetition > 0.0)) throw std::invalid_argument("repetition must be > 0");
  const std::vector<long long> ids = int_sequence(token_ids);
  const float r = static_cast<float>(repetition);
  const float a = static_cast<float>(presence);
  const float f = static_cast<float>(frequency);
  return staged_single_row(logits, ids, "logit_penalties kernel",
                           [r, a, f](const float* d_logits, const long long* d_ids, int n, int m, float* d_out) {
                             logit_penalties_launch(d_logits, d_ids, n, m, d_out, nullptr, r, a, f);
                           });
}

void py_logit_penalties_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                               int m, float repetition, float presence, float frequency, std::uint64_t stream) {
  float* d_out = device_ptr<float>(out);
  const long long* d_ids = device_ptr<const long long>(token_ids);
  const float* d_logits = device_ptr<const float>(logits);
  logit_penalties_launch(d_logits, d_ids, n, m, d_out, as_stream(stream), repetition, presence, frequency);
}

py::array_t<float> py_logit_penalties_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                  const ArrI64& offs, double repetition, double presence,
                                                  double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  py::array_t<float> out = new_array_f32({rows, n});
  logit_penalties_batched_cpu(view_of(logits), rows, n, view_i64(ids), view_i64(offs), static_cast<float>(repetition),
                              static_cast<float>(presence), static_cast<float>(frequency), out_view(out));
  return out;
}

py::array_t<float> py_logit_penalties_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                              const ArrI64& offs, double repetition, double presence,
                                              double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  py::array_t<float> out = new_array_f32({rows, n});
  const std::int64_t total = static_cast<std::int64_t>(rows) * n;
  if (total == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(total) * sizeof(float);
  const std::size_t id_bytes = static_cast<std::size_t>(element_count(ids)) * sizeof(long long);
  const std::size_t off_bytes = (static_cast<std::size_t>(rows) + 1) * sizeof(long long);
  StagedCall call("logit_penalties_batched kernel");
  const float* d_logits = call.input<float>(logits.data(), bytes);
  call.upload();
  const long long* d_ids = call.input<long long>(ids.data(), id_bytes);
  const long long* d_offs = call.input<long long>(offs.data(), off_bytes);
  call.upload();
  float* d_out = call.output<float>(bytes);
  logit_penalties_batched_launch(d_logits, d_ids, d_offs, rows, n, d_out, nullptr,
                                 static_cast<float>(repetition), static_cast<float>(presence),
                                 static_cast<float>(frequency));
  call.finish(out, d_out, bytes);
  return out;
}

void py_logit_penalties_batched_launch(const py::int_& logits, const py::int_& token_ids,
                                       const py::int_& ids_offsets, const py::int_& out, int rows, int n,
                                       float repetition, float presence, float frequency, std::uint64_t stream) {
  float* d_out = device_ptr<float>(out);
  const long long* d_offs = device_ptr<const long long>(ids_offsets);
  const long long* d_ids = device_ptr<const long long>(token_ids);
  const float* d_logits = device_ptr<const float>(logits);
  logit_penalties_batched_launch(d_logits, d_ids, d_offs, rows, n, d_out, as_stream(stream), repetition, presence,
                                 frequency);
}

}  // namespace tarnwick
