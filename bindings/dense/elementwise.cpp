#include "bindings/dense/elementwise.h"

#include "bindings/dense/dense_common.h"
#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/dense/activations_cpu.h"
#include "kernels/dense/activations.h"

#include <stdexcept>
#include <vector>

namespace tarnwick {
namespace {

using CpuUnary = void (*)(Span<const float>, Span<float>);
using CpuBinary = void (*)(Span<const float>, Span<const float>, Span<float>);
using UnaryLauncher = void (*)(const float*, float*, long long, cudaStream_t);
using BinaryLauncher = void (*)(const float*, const float*, float*, long long, cudaStream_t);
using UnaryLauncherBf16 = void (*)(const __nv_bfloat16*, __nv_bfloat16*, long long, cudaStream_t);
using BinaryLauncherBf16 = void (*)(const __nv_bfloat16*, const __nv_bfloat16*, __nv_bfloat16*,
                                    long long, cudaStream_t);

constexpr const char* kSyncLabel = "elementwise kernel";

void check_temperature(float t) {
  // NaN fails the ordered comparison as well.
  if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
}

py::array_t<float> run_cpu_unary(const ArrF32& x, CpuUnary ref) {
  py::array_t<float> out = new_array_f32(shape_of(x));
  ref(view_of(x), out_view(out));
  return out;
}

py::array_t<float> run_cpu_binary(const ArrF32& a, const ArrF32& b, CpuBinary ref) {
  py::array_t<float> out = new_array_f32(shape_of(a));
  ref(view_of(a), view_of(b), out_view(out));
  return out;
}

py::array_t<float> run_unary_staged(const ArrF32& x, UnaryLauncher launcher) {
  return stage_elementwise(
      kSyncLabel, [launcher](const float* in, float* out, long long n) { launcher(in, out, n, nullptr); }, x);
}

py::array_t<float> run_binary_staged(const ArrF32& a, const ArrF32& b, BinaryLauncher launcher) {
  if (!same_shape(a, b)) throw std::invalid_argument("inputs must have the same shape");
  return stage_elementwise(
      kSyncLabel,
      [launcher](const float* da, const float* db, float* out, long long n) { launcher(da, db, out, n, nullptr); },
      a, b);
}

}  // namespace

// CPU forms.
py::array_t<float> py_silu_cpu(const ArrF32& x) { return run_cpu_unary(x, silu_cpu); }
py::array_t<float> py_gelu_cpu(const ArrF32& x) { return run_cpu_unary(x, gelu_cpu); }
py::array_t<float> py_gelu_tanh_cpu(const ArrF32& x) { return run_cpu_unary(x, gelu_tanh_cpu); }
py::array_t<float> py_relu_cpu(const ArrF32& x) { return run_cpu_unary(x, relu_cpu); }
py::array_t<float> py_tanh_cpu(const ArrF32& x) { return run_cpu_unary(x, tanh_cpu); }
py::array_t<float> py_sigmoid_cpu(const ArrF32& x) { return run_cpu_unary(x, sigmoid_cpu); }

py::array_t<float> py_temperature_cpu(const ArrF32& x, float t) {
  py::array_t<float> out = new_array_f32(shape_of(x));
  temperature_cpu(view_of(x), t, out_view(out));
  return out;
}

py::array_t<float> py_add_cpu(const ArrF32& a, const ArrF32& b) {
  return run_cpu_binary(a, b, add_cpu);
}
py::array_t<float> py_mul_cpu(const ArrF32& a, const ArrF32& b) {
  return run_cpu_binary(a, b, mul_cpu);
}
py::array_t<float> py_swiglu_cpu(const ArrF32& gate, const ArrF32& up) {
  if (!same_shape(gate, up)) throw std::invalid_argument("gate and up must have the same shape");
  return run_cpu_binary(gate, up, swiglu_cpu);
}

// Staged forms.
py::array_t<float> py_silu(const ArrF32& x) { return run_unary_staged(x, silu_launch); }
py::array_t<float> py_gelu(const ArrF32& x) { return run_unary_staged(x, gelu_launch); }
py::array_t<float> py_gelu_tanh(const ArrF32& x) { return run_unary_staged(x, gelu_tanh_launch); }
py::array_t<float> py_relu(const ArrF32& x) { return run_unary_staged(x, relu_launch); }
py::array_t<float> py_tanh(const ArrF32& x) { return run_unary_staged(x, tanh_launch); }
py::array_t<float> py_sigmoid(const ArrF32& x) { return run_unary_staged(x, sigmoid_launch); }

py::array_t<float> py_temperature(const ArrF32& x, float t) {
  check_temperature(t);
  return stage_elementwise(
      kSyncLabel, [t](const float* in, float* out, long long n) { temperature_launch(in, out, n, t, nullptr); }, x);
}

py::array_t<float> py_add(const ArrF32& a, const ArrF32& b) {
  return run_binary_staged(a, b, add_launch);
}
py::array_t<float> py_mul(const ArrF32& a, const ArrF32& b) {
  return run_binary_staged(a, b, mul_launch);
}
py::array_t<float> py_swiglu(const ArrF32& gate, const ArrF32& up) {
  if (!same_shape(gate, up)) throw std::invalid_argument("gate and up must have the same shape");
  return run_binary_staged(gate, up, swiglu_launch);
}

// The launch forms generated from their launchers are declared in the header; temperature
// checks its argument first.
void py_temperature_launch(const py::int_& in_, const py::int_& out, long long n, float t,
                           std::uint64_t stream) {
  check_temperature(t);
  float* d_out = device_ptr<float>(out);
  const float* d_in = device_ptr<const float>(in_);
  temperature_launch(d_in, d_out, n, t, as_stream(stream));
}

}  // namespace tarnwick
