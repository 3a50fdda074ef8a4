// The three forms of a batched sampler's Python body, shared by every batched family: the
// CPU form (the arrays read in place), the staged form (the logits in one device buffer, stream 0) and
// the launch form (a device address and the caller's stream). `check` makes the family's
// own checks between the shape and the temperature; seeds are checked last.
#pragma once

#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "bindings/select/sampling_checks.h"

#include <cstdint>
#include <vector>

namespace tarnwick {

using Tokens = py::array_t<std::int64_t>;
using Seeds = std::vector<long long>;

template <typename Check, typename Cpu>
Tokens batched_cpu_body(const ArrF32& logits, int rows, int n, double t, const ArrI64& seeds, Check check,
                        Cpu cpu) {
  check_logits_2d(logits, rows, n);
  check();
  check_temperature(t);
  check_seeds(seeds, rows);
  return array_from_vec_i64(cpu(view_of(logits), view_i64(seeds)));
}

// Rows = 0 stages nothing, but still hands the sampler its arguments: it makes the checks
// of the single-precision values, as in the other two forms, and returns with no device work.
template <typename Check, typename Gpu>
Tokens batched_staged_body(const ArrF32& logits, int rows, int n, double t, const ArrI64& seeds, const char* label,
                           Check check, Gpu gpu) {
  check_logits_2d(logits, rows, n);
  check();
  check_temperature(t);
  check_seeds(seeds, rows);
  const Seeds s = vec_from_array_i64(seeds);
  if (rows == 0) return array_from_vec_i64(gpu(nullptr, s, static_cast<cudaStream_t>(nullptr)));
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * sizeof(float);
  StagedCall call(label);
  const float* d_logits = call.input<float>(logits.data(), bytes);
  call.upload();
  const std::vector<long long> tokens = gpu(d_logits, s, static_cast<cudaStream_t>(nullptr));
  call.sync();
  return array_from_vec_i64(tokens);
}

// Called also for rows = 0, when the sampler returns at once without touching the device.
template <typename Check, typename Gpu>
Tokens batched_launch_body(const py::int_& logits, int rows, int n, double t, const ArrI64& seeds,
                           std::uint64_t stream, Check check, Gpu gpu) {
  check_rows_n(rows, n);
  check();
  check_temperature(t);
  check_seeds(seeds, rows);
  const Seeds s = vec_from_array_i64(seeds);
  return array_from_vec_i64(gpu(device_ptr<const float>(logits), s, as_stream(stream)));
}

}  // namespace tarnwick
