// Python bodies of RMSNorm, LayerNorm and softmax: CPU reference, staged and launch forms.
#pragma once

#include "bindings/common/common.h"
#include "bindings/common/launch_form.h"
#include "kernels/dense/layernorm.h"
#include "kernels/dense/rmsnorm.h"
#include "kernels/dense/softmax.h"

namespace tarnwick {

py::array_t<float> py_rmsnorm_cpu(const ArrF32& x, const ArrF32& weight, const py::object& residual, float eps);
py::array_t<float> py_rmsnorm(const ArrF32& x, const ArrF32& weight, const py::object& residual, float eps);

// RMSNorm's launch forms, one per element type T of the launcher: the optional residual
// (None or an address) is converted first, then x, weight and out.
template <typename T, void (*Launcher)(const T*, const float*, const T*, T*, int, int, float, cudaStream_t)>
void rmsnorm_launch_form(const py::int_& x, const py::int_& weight, const py::object& residual,
                         const py::int_& out, int rows, int cols, float eps, std::uint64_t stream) {
  const T* d_r = device_ptr_or_null<const T>(residual);
  const T* d_x = device_ptr<const T>(x);
  const float* d_w = device_ptr<const float>(weight);
  T* d_out = device_ptr<T>(out);
  Launcher(d_x, d_w, d_r, d_out, rows, cols, eps, as_stream(stream));
}
inline constexpr auto& py_rmsnorm_launch = rmsnorm_launch_form<float, rmsnorm_launch>;
inline constexpr auto& py_rmsnorm_launch_bf16 = rmsnorm_launch_form<__nv_bfloat16, rmsnorm_launch_bf16>;

py::array_t<float> py_layernorm_cpu(const ArrF32& x, const ArrF32& weight, const ArrF32& bias, float eps);
py::array_t<float> py_layernorm(const ArrF32& x, const ArrF32& weight, const ArrF32& bias, float eps);
// Pointers converted first to last.
inline constexpr auto& py_layernorm_launch = LaunchForm<layernorm_launch, ConvertOrder::kFirstLast>::call;
inline constexpr auto& py_layernorm_launch_bf16 =
    LaunchForm<layernorm_launch_bf16, ConvertOrder::kFirstLast>::call;

py::array_t<float> py_softmax_cpu(const ArrF32& x);
py::array_t<float> py_softmax(const ArrF32& x);
// Pointers converted first to last.
inline constexpr auto& py_softmax_launch = LaunchForm<softmax_launch, ConvertOrder::kFirstLast>::call;
inline constexpr auto& py_softmax_launch_bf16 = LaunchForm<softmax_launch_bf16, ConvertOrder::kFirstLast>::call;

}  // namespace tarnwick
