#include "bindings/select/samplers.h"

#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "bindings/select/sampling_checks.h"
#include "kernels/common/errors.h"
#include "kernels/select/decode_step.h"
#include "kernels/select/methods.h"
#include "kernels/select/samplers.h"
#include "kernels/select/samplers_cpu.h"
#include "kernels/select/window_attempt.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace tarnwick {

namespace {

void require_1d(const ArrF32& logits) { require(logits.ndim() == 1, "logits must be 1-D"); }

// The launchers count tokens in 32 bits.
int row_length(const ArrF32& logits) {
  require(logits.shape(0) <= 0x7fffffff, "logits has more than 2^31 - 1 elements");
  return static_cast<int>(logits.shape(0));
}

// Staged form: the logits in one device buffer, the sampler on stream 0, then the device
// synchronised under `label`. `sample(d_logits, n)` returns the result.
template <typename Sample>
auto stage_row(const ArrF32& logits, const char* label, Sample sample) -> decltype(sample(nullptr, 0)) {
  require_1d(logits);
  const int n = row_length(logits);
  require(n > 0, "sample of empty logits");
  StagedCall call(label);
  const float* d_logits = call.input<float>(logits.data(), static_cast<std::size_t>(n) * sizeof(float));
  call.upload();
  auto result = sample(d_logits, n);
  call.sync();
  return result;
}

using CpuFn = long long (*)(Span<const float>, float, float, unsigned long long);
using LaunchFn = long long (*)(const float*, int, float, float, unsigned long long, cudaStream_t);

template <CpuFn Cpu>
long long cpu_form(const ArrF32& logits, double param, double t, unsigned long long seed) {
  require_1d(logits);
  return Cpu(view_of(logits), static_cast<float>(param), static_cast<float>(t), seed);
}

template <Method M, LaunchFn Launch>
long long staged_form(const ArrF32& logits, double param, double t, unsigned long long seed) {
  check_param(M, param);
  check_temperature(t);
  return stage_row(logits, method_record(M).staged_label, [&](const float* d_logits, int n) {
    return Launch(d_logits, n, static_cast<float>(param), static_cast<float>(t), seed, nullptr);
  });
}

template <Method M, LaunchFn Launch>
long long launch_form(const py::int_& x, int n, double param, double t, unsigned long long seed,
                      std::uint64_t stream) {
  require(n >= 1, "sample of empty logits");
  check_param(M, param);
  check_temperature(t);
  return Launch(device_ptr<const float>(x), n, static_cast<float>(param), static_cast<float>(t), seed,
                as_stream(stream));
}

}  // namespace

// ---- one float parameter

#define TW_FLOAT_SAMPLER(m, method)                                                                    \
  long long py_sample_##m##_cpu(const ArrF32& logits, double param, double t, unsigned long long seed) { \
    return cpu_form<sample_##m##_cpu>(logits, param, t, seed);                                        \
  }                                                                                                   \
  long long py_sample_##m(const ArrF32& logits, double param, double t, unsigned long long seed) {     \
    return staged_form<Method::method, sample_##m##_launch>(logits, param, t, seed);                          \
  }                                                                                                   \
  long long py_sample_##m##_launch(const py::int_& x, int n, double param, double t,                  \
                                   unsigned long long seed, std::uint64_t stream) {                   \
    return launch_form<Method::method, sample_##m##_launch>(x, n, param, t, seed, stream);                     \
  }

TW_ONE_PARAM_METHODS(TW_FLOAT_SAMPLER)

#undef TW_FLOAT_SAMPLER

// ---- top-k

long long py_sample_topk_cpu(const ArrF32& logits, int k, double t, unsigned long long seed) {
  require_1d(logits);
  return sample_topk_cpu(view_of(logits), k, static_cast<float>(t), seed);
}

long long py_sample_topk(const ArrF32& logits, int k, double t, unsigned long long seed) {
  check_topk(k);
  check_temperature(t);
  return stage_row(logits, method_record(Method::kTopK).staged_label, [&](const float* d_logits, int n) {
    return sample_topk_launch(d_logits, n, k, static_cast<float>(t), seed, nullptr);
  });
}

long long py_sample_topk_launch(const py::int_& x, int n, int k, double t, unsigned long long seed,
                                std::uint64_t stream) {
  require(n >= 1, "sample of empty logits");
  check_topk(k);
  check_temperature(t);
  return sample_topk_launch(device_ptr<const float>(x), n, k, static_cast<float>(t), seed, as_stream(stream));
}

// ---- XTC

long long py_sample_xtc_cpu(const ArrF32& logits, int top_n, double probability, double t, unsigned long long seed) {
  require_1d(logits);
  return sample_xtc_cpu(view_of(logits), top_n, static_cast<float>(probability), static_cast<float>(t),
                        seed);
}

long long py_sample_xtc(const ArrF32& logits, int top_n, double probability, double t, unsigned long long seed) {
  check_xtc(top_n, probability);
  check_temperature(t);
  return stage_row(logits, method_record(Method::kXtc).staged_label, [&](const float* d_logits, int n) {
    return sample_xtc_launch(d_logits, n, top_n, static_cast<float>(probability), static_cast<float>(t), seed,
                             nullptr);
  });
}

long long py_sample_xtc_launch(const py::int_& x, int n, int top_n, double probability, double t,
                               unsigned long long seed, std::uint64_t stream) {
  require(n >= 1, "sample of empty logits");
  check_xtc(top_n, probability);
  check_temperature(t);
  return sample_xtc_launch(device_ptr<const float>(x), n, top_n, static_cast<float>(probability),
                           static_cast<float>(t), seed, as_stream(stream));
}

// ---- mirostat: (token, new mu)

namespace {

py::tuple token_mu(const std::pair<long long, float>& r) {
  return py::make_tuple(r.first, static_cast<double>(r.second));
}

}  // namespace

py::tuple py_sample_mirostat_cpu(const ArrF32& logits, double mu, double tau, double eta, double t,
                                 unsigned long long seed) {
  require_1d(logits);
  return token_mu(sample_mirostat_cpu(view_of(logits), static_cast<float>(mu), static_cast<float>(tau),
                                      static_cast<float>(eta), static_cast<float>(t), seed));
}

py::tuple py_sample_mirostat(const ArrF32& logits, double mu, double tau, double eta, double t,
                             unsigned long long seed) {
  require_1d(logits);
  check_mirostat(tau, eta);
  check_mu(mu);
  check_temperature(t);
  return token_mu(stage_row(logits, method_record(Method::kMirostat).staged_label, [&](const float* d_logits, int n) {
    return sample_mirostat_launch(d_logits, n, static_cast<float>(mu), static_cast<float>(tau),
                                  static_cast<float>(eta), static_cast<float>(t), seed, nullptr);
  }));
}

py::tuple py_sample_mirostat_launch(const py::int_& logits, int n, double mu, double tau, double eta, double t,
                                    unsigned long long seed, std::uint64_t stream) {
  return token_mu(sample_mirostat_launch(device_ptr<const float>(logits), n, static_cast<float>(mu),
                                         static_cast<float>(tau), static_cast<float>(eta), static_cast<float>(t),
                                         seed, as_stream(stream)));
}

// ---- decode step

long long py_decode_step(const ArrF32& logits, const ArrI64& sampled_ids, double penalty, double p, double t,
                         unsigned long long seed) {
  require_1d(logits);
  const int n = row_length(logits);
  require(n > 0, "decode_step of empty logits");
  const std::int64_t count = element_count(sampled_ids);
  require(count <= 0x7fffffff, "sampled_ids has more than 2^31 - 1 elements");
  const int m = static_cast<int>(count);
  const std::int64_t* ids = sampled_ids.data();
  for (int i = 0; i < m; ++i) require(ids[i] >= 0 && ids[i] < n, "token id out of range");
  StagedCall call("decode step kernel");
  const float* d_logits = call.input<float>(logits.data(), static_cast<std::size_t>(n) * sizeof(float));
  const long long* d_ids = call.input<long long>(ids, static_cast<std::size_t>(m) * sizeof(long long));
  call.upload();
  const long long token = decode_step_launch(d_logits, d_ids, n, m, static_cast<float>(penalty),
                                             static_cast<float>(p), static_cast<float>(t), seed, nullptr);
  call.sync();
  return token;
}

long long py_decode_step_launch(const py::int_& x, const py::int_& ids, int n, int m, double penalty, double p,
                                double t, unsigned long long seed, std::uint64_t stream) {
  const long long* d_ids = device_ptr<const long long>(ids);
  const float* d_x = device_ptr<const float>(x);
  return decode_step_launch(d_x, d_ids, n, m, static_cast<float>(penalty), static_cast<float>(p),
                            static_cast<float>(t), seed, as_stream(stream));
}

}  // namespace tarnwick
