// Python bodies of the logit penalties: repetition penalty and the combined repetition,
// presence and frequency penalties, single-row and batched, in their three forms.
#pragma once

#include "bindings/common/common.h"

namespace tarnwick {

py::array_t<float> py_repetition_penalty_cpu(const ArrF32& logits, const py::sequence& token_ids, double penalty);
py::array_t<float> py_repetition_penalty(const ArrF32& logits, const py::sequence& token_ids, double penalty);
void py_repetition_penalty_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                                  int m, float penalty, std::uint64_t stream);
py::array_t<float> py_logit_penalties_cpu(const ArrF32& logits, const py::sequence& token_ids, double repetition,
                                          double presence, double frequency);
py::array_t<float> py_logit_penalties(const ArrF32& logits, const py::sequence& token_ids, double repetition,
                                      double presence, double frequency);
void py_logit_penalties_launch(const py::int_& logits, const py::int_& token_ids, const py::int_& out, int n,
                               int m, float repetition, float presence, float frequency, std::uint64_t stream);
py::array_t<float> py_logit_penalties_batched_cpu(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                                  const ArrI64& offs, double repetition, double presence,
                                                  double frequency);
py::array_t<float> py_logit_penalties_batched(const ArrF32& logits, int rows, int n, const ArrI64& ids,
                                              const ArrI64& offs, double repetition, double presence,
                                              double frequency);
void py_logit_penalties_batched_launch(const py::int_& logits, const py::int_& token_ids,
                                       const py::int_& ids_offsets, const py::int_& out, int rows, int n,
                                       float repetition, float presence, float frequency, std::uint64_t stream);

}  // namespace tarnwick
