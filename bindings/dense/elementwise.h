// Python bodies of the elementwise operations: activations, temperature, add, mul and
// SwiGLU in their CPU, staged and launch forms.
#pragma once

#include "bindings/common/common.h"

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

void py_silu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream);
void py_gelu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream);
void py_gelu_tanh_launch(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream);
void py_relu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream);
void py_tanh_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream);
void py_sigmoid_launch(const py::int_& in_, const py::int_& out, long long n,
                       std::uint64_t stream);
void py_temperature_launch(const py::int_& in_, const py::int_& out, long long n, float t,
                           std::uint64_t stream);
void py_add_launch(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                   std::uint64_t stream);
void py_mul_launch(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                   std::uint64_t stream);
void py_swiglu_launch(const py::int_& gate, const py::int_& up, const py::int_& out, long long n,
                      std::uint64_t stream);

void py_silu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream);
void py_gelu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream);
void py_gelu_tanh_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                              std::uint64_t stream);
void py_relu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream);
void py_tanh_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream);
void py_sigmoid_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                            std::uint64_t stream);
void py_add_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                        std::uint64_t stream);
void py_mul_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                        std::uint64_t stream);
void py_swiglu_launch_bf16(const py::int_& gate, const py::int_& up, const py::int_& out,
                           long long n, std::uint64_t stream);

}  // namespace tarnwick
