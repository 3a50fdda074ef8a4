#include "bindings/dense/elementwise.h"

#include "bindings/dense/dense_common.h"
#include "bindings/common/staging.h"
#include "kernels/dense/activations.h"

#include <stdexcept>
#include <vector>

namespace tarnwick {
namespace {

using CpuUnary = std::vector<float> (*)(const std::vector<float>&);
using CpuBinary = std::vector<float> (*)(const std::vector<float>&, const std::vector<float>&);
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
  return array_from_vec_f32(ref(vec_from_array_f32(x)), shape_of(x));
}

py::array_t<float> run_cpu_binary(const ArrF32& a, const ArrF32& b, CpuBinary ref) {
  const std::vector<std::int64_t> shape = shape_of(a);
  return array_from_vec_f32(ref(vec_from_array_f32(a), vec_from_array_f32(b)), shape);
}

py::array_t<float> run_unary_staged(const ArrF32& x, UnaryLauncher launcher) {
  return stage_one_operand(x, kSyncLabel, [launcher](const float* in, float* out, long long n) {
    launcher(in, out, n, nullptr);
  });
}

py::array_t<float> run_binary_staged(const ArrF32& a, const ArrF32& b, BinaryLauncher launcher) {
  if (!same_shape(a, b)) throw std::invalid_argument("inputs must have the same shape");
  const std::int64_t n = element_count(a);
  py::array_t<float> result = new_array_f32(shape_of(a));
  if (n == 0) return result;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  DeviceBuffer d_a(bytes);
  DeviceBuffer d_b(bytes);
  DeviceBuffer d_out(bytes);
  copy_h2d(d_a.get(), a.data(), bytes);
  copy_h2d(d_b.get(), b.data(), bytes);
  launcher(d_a.as<const float>(), d_b.as<const float>(), d_out.as<float>(),
           static_cast<long long>(n), nullptr);
  require_writeable(result);
  copy_d2h(result.mutable_data(), d_out.get(), bytes);
  check_sync(kSyncLabel);
  return result;
}

// Pointers are converted from the last argument to the first, so the first out-of-range
// one in that order is the one reported.
template <typename T, typename Launcher>
void launch_unary(Launcher launcher, const py::int_& in_, const py::int_& out, long long n,
                  std::uint64_t stream) {
  T* d_out = device_ptr<T>(out);
  const T* d_in = device_ptr<const T>(in_);
  launcher(d_in, d_out, n, as_stream(stream));
}

template <typename T, typename Launcher>
void launch_binary(Launcher launcher, const py::int_& a, const py::int_& b, const py::int_& out,
                   long long n, std::uint64_t stream) {
  T* d_out = device_ptr<T>(out);
  const T* d_b = device_ptr<const T>(b);
  const T* d_a = device_ptr<const T>(a);
  launcher(d_a, d_b, d_out, n, as_stream(stream));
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
  const std::vector<std::int64_t> shape = shape_of(x);
  return array_from_vec_f32(temperature_cpu(vec_from_array_f32(x), t), shape);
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
  return stage_one_operand(x, kSyncLabel, [t](const float* in, float* out, long long n) {
    temperature_launch(in, out, n, t, nullptr);
  });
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

// f32 launch forms.
void py_silu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream) {
  launch_unary<float>(silu_launch, in_, out, n, stream);
}
void py_gelu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream) {
  launch_unary<float>(gelu_launch, in_, out, n, stream);
}
void py_gelu_tanh_launch(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream) {
  launch_unary<float>(gelu_tanh_launch, in_, out, n, stream);
}
void py_relu_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream) {
  launch_unary<float>(relu_launch, in_, out, n, stream);
}
void py_tanh_launch(const py::int_& in_, const py::int_& out, long long n, std::uint64_t stream) {
  launch_unary<float>(tanh_launch, in_, out, n, stream);
}
void py_sigmoid_launch(const py::int_& in_, const py::int_& out, long long n,
                       std::uint64_t stream) {
  launch_unary<float>(sigmoid_launch, in_, out, n, stream);
}
void py_temperature_launch(const py::int_& in_, const py::int_& out, long long n, float t,
                           std::uint64_t stream) {
  check_temperature(t);
  float* d_out = device_ptr<float>(out);
  const float* d_in = device_ptr<const float>(in_);
  temperature_launch(d_in, d_out, n, t, as_stream(stream));
}
void py_add_launch(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                   std::uint64_t stream) {
  launch_binary<float>(add_launch, a, b, out, n, stream);
}
void py_mul_launch(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                   std::uint64_t stream) {
  launch_binary<float>(mul_launch, a, b, out, n, stream);
}
void py_swiglu_launch(const py::int_& gate, const py::int_& up, const py::int_& out, long long n,
                      std::uint64_t stream) {
  launch_binary<float>(swiglu_launch, gate, up, out, n, stream);
}

// bf16 launch forms.
void py_silu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(silu_launch_bf16, in_, out, n, stream);
}
void py_gelu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(gelu_launch_bf16, in_, out, n, stream);
}
void py_gelu_tanh_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                              std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(gelu_tanh_launch_bf16, in_, out, n, stream);
}
void py_relu_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(relu_launch_bf16, in_, out, n, stream);
}
void py_tanh_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                         std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(tanh_launch_bf16, in_, out, n, stream);
}
void py_sigmoid_launch_bf16(const py::int_& in_, const py::int_& out, long long n,
                            std::uint64_t stream) {
  launch_unary<__nv_bfloat16>(sigmoid_launch_bf16, in_, out, n, stream);
}
void py_add_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                        std::uint64_t stream) {
  launch_binary<__nv_bfloat16>(add_launch_bf16, a, b, out, n, stream);
}
void py_mul_launch_bf16(const py::int_& a, const py::int_& b, const py::int_& out, long long n,
                        std::uint64_t stream) {
  launch_binary<__nv_bfloat16>(mul_launch_bf16, a, b, out, n, stream);
}
void py_swiglu_launch_bf16(const py::int_& gate, const py::int_& up, const py::int_& out,
                           long long n, std::uint64_t stream) {
  launch_binary<__nv_bfloat16>(swiglu_launch_bf16, gate, up, out, n, stream);
}

}  // namespace tarnwick
