// Python-facing bodies of argmax, top-k and top-p in their CPU, staged and launch forms.
#pragma once

#include "bindings/common/common.h"

#include <cstdint>
#include <tuple>

namespace tarnwick {

long long py_argmax_cpu(const ArrF32& x);
long long py_argmax(const ArrF32& x);
void py_argmax_launch(const py::int_& x, const py::int_& out, int n, std::uint64_t stream);
py::array_t<std::int64_t> py_argmax_batched_cpu(const ArrF32& x, int rows, int n);
py::array_t<std::int64_t> py_argmax_batched(const ArrF32& x, int rows, int n);
void py_argmax_batched_launch(const py::int_& x, int rows, int n, const py::int_& out,
                              std::uint64_t stream);
std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topk_cpu(const ArrF32& x, int k);
std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topk(const ArrF32& x, int k);
void py_topk_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, int k,
                    std::uint64_t stream);
std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topp_cpu(const ArrF32& probs, double p);
std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topp(const ArrF32& probs, double p);
void py_topp_select_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n,
                           double p, const py::int_& count, std::uint64_t stream);

}  // namespace tarnwick
