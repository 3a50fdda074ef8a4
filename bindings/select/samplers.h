// Python-facing bodies of the single-row samplers (CPU, staged and launch forms) and of
// the single-row decode step.
#pragma once

#include "bindings/common/common.h"

#include <cstdint>

namespace tarnwick {

// One float parameter (top-p, min-p, top-a, n-sigma, eta, typical, tail-free).
long long py_sample_topp_cpu(const ArrF32& logits, double p, double t, unsigned long long seed);
long long py_sample_topp(const ArrF32& logits, double p, double t, unsigned long long seed);
long long py_sample_topp_launch(const py::int_& logits, int n, double p, double t, unsigned long long seed,
                                std::uint64_t stream);
long long py_sample_minp_cpu(const ArrF32& logits, double min_p, double t, unsigned long long seed);
long long py_sample_minp(const ArrF32& logits, double min_p, double t, unsigned long long seed);
long long py_sample_minp_launch(const py::int_& x, int n, double min_p, double t, unsigned long long seed,
                                std::uint64_t stream);
long long py_sample_topa_cpu(const ArrF32& logits, double top_a, double t, unsigned long long seed);
long long py_sample_topa(const ArrF32& logits, double top_a, double t, unsigned long long seed);
long long py_sample_topa_launch(const py::int_& x, int n, double top_a, double t, unsigned long long seed,
                                std::uint64_t stream);
long long py_sample_nsigma_cpu(const ArrF32& logits, double nsigma, double t, unsigned long long seed);
long long py_sample_nsigma(const ArrF32& logits, double nsigma, double t, unsigned long long seed);
long long py_sample_nsigma_launch(const py::int_& x, int n, double nsigma, double t, unsigned long long seed,
                                  std::uint64_t stream);
long long py_sample_eta_cpu(const ArrF32& logits, double eta, double t, unsigned long long seed);
long long py_sample_eta(const ArrF32& logits, double eta, double t, unsigned long long seed);
long long py_sample_eta_launch(const py::int_& x, int n, double eta, double t, unsigned long long seed,
                               std::uint64_t stream);
long long py_sample_typical_cpu(const ArrF32& logits, double typical, double t, unsigned long long seed);
long long py_sample_typical(const ArrF32& logits, double typical, double t, unsigned long long seed);
long long py_sample_typical_launch(const py::int_& x, int n, double typical, double t, unsigned long long seed,
                                   std::uint64_t stream);
long long py_sample_tfs_cpu(const ArrF32& logits, double z, double t, unsigned long long seed);
long long py_sample_tfs(const ArrF32& logits, double z, double t, unsigned long long seed);
long long py_sample_tfs_launch(const py::int_& x, int n, double z, double t, unsigned long long seed,
                               std::uint64_t stream);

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
