// Python bodies of the elementwise operations: activations, temperature, add, mul and
// SwiGLU in their CPU, staged and launch forms.
#pragma once

#include "bindings/common/common.h"
#include "bindings/common/launch_form.h"
#include "kernels/dense/activations.h"

#include <cstdint>

namespace tarnwick {

py::array_t<float> py_silu_cpu(const ArrF32& x);
py::array_t<float> py_silu(const ArrF32& x);
py::array_t<float> py_gelu_cpu(const ArrF32& x);
py::array_t<float> py_gelu(const ArrF32& x);
py::array_t<float> py_gelu_tanh_cpu(const ArrF32& x);
py::array_t<float> py_gelu_tanh(const ArrF32& x);
py::array_t<float> py_relu_cpu(const ArrF32& x);
py::array_t<float> py_relu(const ArrF32& x);
py::array_t<float> py_tanh_cpu(const ArrF32& x);
py::array_t<float> py_tanh(const ArrF32& x);
py::array_t<float> py_sigmoid_cpu(const ArrF32& x);
py::array_t<float> py_sigmoid(const ArrF32& x);
py::array_t<float> py_temperature_cpu(const ArrF32& x, float t);
py::array_t<float> py_temperature(const ArrF32& x, float t);
py::array_t<float> py_add_cpu(const ArrF32& a, const ArrF32& b);
py::array_t<float> py_add(const ArrF32& a, const ArrF32& b);
py::array_t<float> py_mul_cpu(const ArrF32& a, const ArrF32& b);
py::array_t<float> py_mul(const ArrF32& a, const ArrF32& b);
py::array_t<float> py_swiglu_cpu(const ArrF32& gate, const ArrF32& up);
py::array_t<float> py_swiglu(const ArrF32& gate, const ArrF32& up);

void py_temperature_launch(const py::int_& in_, const py::int_& out, long long n, float t,
                           std::uint64_t stream);

// Launch forms: (in, out, n, stream) or (a, b, out, n, stream), f32 and bf16.
inline constexpr auto& py_silu_launch = LaunchForm<silu_launch>::call;
inline constexpr auto& py_gelu_launch = LaunchForm<gelu_launch>::call;
inline constexpr auto& py_gelu_tanh_launch = LaunchForm<gelu_tanh_launch>::call;
inline constexpr auto& py_relu_launch = LaunchForm<relu_launch>::call;
inline constexpr auto& py_tanh_launch = LaunchForm<tanh_launch>::call;
inline constexpr auto& py_sigmoid_launch = LaunchForm<sigmoid_launch>::call;
inline constexpr auto& py_add_launch = LaunchForm<add_launch>::call;
inline constexpr auto& py_mul_launch = LaunchForm<mul_launch>::call;
inline constexpr auto& py_swiglu_launch = LaunchForm<swiglu_launch>::call;
inline constexpr auto& py_silu_launch_bf16 = LaunchForm<silu_launch_bf16>::call;
inline constexpr auto& py_gelu_launch_bf16 = LaunchForm<gelu_launch_bf16>::call;
inline constexpr auto& py_gelu_tanh_launch_bf16 = LaunchForm<gelu_tanh_launch_bf16>::call;
inline constexpr auto& py_relu_launch_bf16 = LaunchForm<relu_launch_bf16>::call;
inline constexpr auto& py_tanh_launch_bf16 = LaunchForm<tanh_launch_bf16>::call;
inline constexpr auto& py_sigmoid_launch_bf16 = LaunchForm<sigmoid_launch_bf16>::call;
inline constexpr auto& py_add_launch_bf16 = LaunchForm<add_launch_bf16>::call;
inline constexpr auto& py_mul_launch_bf16 = LaunchForm<mul_launch_bf16>::call;
inline constexpr auto& py_swiglu_launch_bf16 = LaunchForm<swiglu_launch_bf16>::call;

}  // namespace tarnwick
