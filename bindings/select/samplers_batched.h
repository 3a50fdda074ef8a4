// Python-facing bodies of the batched samplers and the batched decode step, in their
// CPU, staged and launch forms.
#pragma once

#include "bindings/select/batched_bodies.h"
#include "kernels/select/methods.h"

#include <cstdint>

namespace tarnwick {

// One float parameter (p, min_p, top_a, nsigma, eta, typical, z).
#define TW_DECLARE_BATCHED(name, method)                                                                       \
  Tokens py_sample_##name##_batched_cpu(const ArrF32& logits, int rows, int n, double param, double t, \
                                        const ArrI64& seeds);                                          \
  Tokens py_sample_##name##_batched(const ArrF32& logits, int rows, int n, double param, double t,     \
                                    const ArrI64& seeds);                                              \
  Tokens py_sample_##name##_batched_launch(const py::int_& logits, int rows, int n, double param,      \
                                           double t, const ArrI64& seeds, std::uint64_t stream);
TW_ONE_PARAM_METHODS(TW_DECLARE_BATCHED)
#undef TW_DECLARE_BATCHED

Tokens py_sample_topk_batched_cpu(const ArrF32& logits, int rows, int n, int k, double t, const ArrI64& seeds);
Tokens py_sample_topk_batched(const ArrF32& logits, int rows, int n, int k, double t, const ArrI64& seeds);
Tokens py_sample_topk_batched_launch(const py::int_& logits, int rows, int n, int k, double t, const ArrI64& seeds,
                                     std::uint64_t stream);

Tokens py_sample_xtc_batched_cpu(const ArrF32& logits, int rows, int n, int top_n, double probability, double t,
                                 const ArrI64& seeds);
Tokens py_sample_xtc_batched(const ArrF32& logits, int rows, int n, int top_n, double probability, double t,
                             const ArrI64& seeds);
Tokens py_sample_xtc_batched_launch(const py::int_& logits, int rows, int n, int top_n, double probability,
                                    double t, const ArrI64& seeds, std::uint64_t stream);

py::tuple py_sample_mirostat_batched_cpu(const ArrF32& logits, int rows, int n, const ArrF32& mus, double tau,
                                         double eta, double t, const ArrI64& seeds);
py::tuple py_sample_mirostat_batched(const ArrF32& logits, int rows, int n, const ArrF32& mus, double tau, double eta,
                                     double t, const ArrI64& seeds);
py::tuple py_sample_mirostat_batched_launch(const py::int_& logits, int rows, int n, const ArrF32& mus, double tau,
                                            double eta, double t, const ArrI64& seeds, std::uint64_t stream);

Tokens py_decode_step_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids, const ArrI64& offs,
                                  double penalty, double p, double t, const ArrI64& seeds);
Tokens py_decode_step_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids, const ArrI64& offs,
                              double penalty, double p, double t, const ArrI64& seeds);
Tokens py_decode_step_batched_launch(const py::int_& logits, int rows, int n, const ArrI64& ids,
                                     const ArrI64& offs, double penalty, double p, double t, const ArrI64& seeds,
                                     std::uint64_t stream);

}  // namespace tarnwick
