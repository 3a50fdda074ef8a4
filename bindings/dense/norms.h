// Python bodies of RMSNorm, LayerNorm and softmax: CPU reference, staged and launch forms.
#pragma once

#include "bindings/common/common.h"

namespace tarnwick {

py::array_t<float> py_rmsnorm_cpu(const ArrF32& x, const ArrF32& weight, const py::object& residual, float eps);
py::array_t<float> py_rmsnorm(const ArrF32& x, const ArrF32& weight, const py::object& residual, float eps);
void py_rmsnorm_launch(const py::int_& x, const py::int_& weight, const py::object& residual, const py::int_& out, int rows, int cols, float eps, std::uint64_t stream);
void py_rmsnorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::object& residual, const py::int_& out, int rows, int cols, float eps, std::uint64_t stream);

py::array_t<float> py_layernorm_cpu(const ArrF32& x, const ArrF32& weight, const ArrF32& bias, float eps);
py::array_t<float> py_layernorm(const ArrF32& x, const ArrF32& weight, const ArrF32& bias, float eps);
void py_layernorm_launch(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out, int rows, int cols, float eps, std::uint64_t stream);
void py_layernorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::int_& bias, const py::int_& out, int rows, int cols, float eps, std::uint64_t stream);

py::array_t<float> py_softmax_cpu(const ArrF32& x);
py::array_t<float> py_softmax(const ArrF32& x);
void py_softmax_launch(const py::int_& in_, const py::int_& out, int rows, int cols, std::uint64_t stream);
void py_softmax_launch_bf16(const py::int_& in_, const py::int_& out, int rows, int cols, std::uint64_t stream);

}  // namespace tarnwick
