// Python-facing bodies of the single-row samplers (CPU, staged and launch forms) and of
// the single-row decode step.
#pragma once

#include "bindings/common/common.h"
#include "kernels/select/methods.h"

#include <cstdint>

namespace tarnwick {

// One float parameter (top-p, min-p, top-a, n-sigma, eta, typical, tail-free).
#define TW_DECLARE_SAMPLER(m, method)                                                                       \
  long long py_sample_##m##_cpu(const ArrF32& logits, double param, double t, unsigned long long seed);     \
  long long py_sample_##m(const ArrF32& logits, double param, double t, unsigned long long seed);           \
  long long py_sample_##m##_launch(const py::int_& x, int n, double param, double t, unsigned long long seed, \
                                   std::uint64_t stream);
TW_ONE_PARAM_METHODS(TW_DECLARE_SAMPLER)
#undef TW_DECLARE_SAMPLER

long long py_sample_topk_cpu(const ArrF32& logits, int k, double t, unsigned long long seed);
long long py_sample_topk(const ArrF32& logits, int k, double t, unsigned long long seed);
long long py_sample_topk_launch(const py::int_& x, int n, int k, double t, unsigned long long seed,
                                std::uint64_t stream);

long long py_sample_xtc_cpu(const ArrF32& logits, int top_n, double probability, double t, unsigned long long seed);
long long py_sample_xtc(const ArrF32& logits, int top_n, double probability, double t, unsigned long long seed);
long long py_sample_xtc_launch(const py::int_& x, int n, int top_n, double probability, double t,
                               unsigned long long seed, std::uint64_t stream);

py::tuple py_sample_mirostat_cpu(const ArrF32& logits, double mu, double tau, double eta, double t,
                                 unsigned long long seed);
py::tuple py_sample_mirostat(const ArrF32& logits, double mu, double tau, double eta, double t,
                             unsigned long long seed);
py::tuple py_sample_mirostat_launch(const py::int_& logits, int n, double mu, double tau, double eta, double t,
                                    unsigned long long seed, std::uint64_t stream);

long long py_decode_step(const ArrF32& logits, const ArrI64& sampled_ids, double penalty, double p, double t,
                         unsigned long long seed);
long long py_decode_step_launch(const py::int_& x, const py::int_& ids, int n, int m, double penalty, double p,
                                double t, unsigned long long seed, std::uint64_t stream);

}  // namespace tarnwick
