#include "bindings/dense/norms.h"

#include "bindings/dense/dense_common.h"
#include "bindings/common/staging.h"
#include "kernels/dense/layernorm.h"
#include "kernels/dense/rmsnorm.h"
#include "kernels/dense/softmax.h"

#include <climits>
#include <cstddef>
#include <stdexcept>

namespace tarnwick {
namespace {

// Rows and columns of a 1-D or 2-D x. The kernels and references take 32-bit sizes; a
// larger dimension would be cut short and leave the result unwritten, so it is refused.
struct RowShape {
  std::int64_t rows;
  std::int64_t cols;
  int rows32() const { return static_cast<int>(rows); }
  int cols32() const { return static_cast<int>(cols); }
  std::int64_t count() const { return rows * cols; }
};

RowShape row_shape(const ArrF32& x) {
  const auto rc = rows_cols(x);
  return {rc.first, rc.second};
}

void check_dims32(const RowShape& s) {
  if (s.rows > INT_MAX || s.cols > INT_MAX) {
    throw std::invalid_argument("rows and cols must be < 2^31");
  }
}

bool is_vector_of(const ArrF32& a, std::int64_t n) { return a.ndim() == 1 && a.shape(0) == n; }

void check_weight(const ArrF32& weight, const RowShape& s) {
  if (!is_vector_of(weight, s.cols)) {
    throw std::invalid_argument("weight must be 1-D with length cols");
  }
}

void check_weight_bias(const ArrF32& weight, const ArrF32& bias, const RowShape& s) {
  if (!is_vector_of(weight, s.cols) || !is_vector_of(bias, s.cols)) {
    throw std::invalid_argument("weight/bias must be 1-D with length cols");
  }
}

// `residual` as a C-contiguous float32 array of x's shape; conversion errors pass through.
ArrF32 residual_array(const py::object& residual, const ArrF32& x) {
  ArrF32 r(residual);
  if (!same_shape(x, r)) throw std::invalid_argument("residual must have the same shape as x");
  return r;
}

std::size_t f32_bytes(std::int64_t n) { return static_cast<std::size_t>(n) * sizeof(float); }

}  // namespace

py::array_t<float> py_rmsnorm_cpu(const ArrF32& x, const ArrF32& weight, const py::object& residual,
                                  float eps) {
  const RowShape s = row_shape(x);
  check_weight(weight, s);
  std::vector<float> res;
  const bool has_residual = !residual.is_none();
  ArrF32 res_arr;
  if (has_residual) res_arr = residual_array(residual, x);
  check_dims32(s);
  if (has_residual) res = vec_from_array_f32(res_arr);
  const std::vector<float> w = vec_from_array_f32(weight);
  const std::vector<float> xv = vec_from_array_f32(x);
  return array_from_vec_f32(
      rmsnorm_cpu(xv, w, s.rows32(), s.cols32(), has_residual ? &res : nullptr, eps), shape_of(x));
}

py::array_t<float> py_rmsnorm(const ArrF32& x, const ArrF32& weight, const py::object& residual,
                              float eps) {
  const RowShape s = row_shape(x);
  check_weight(weight, s);
  if (s.count() != 0) check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  if (s.count() == 0) return out;
  ArrF32 res;
  const bool has_residual = !residual.is_none();
  if (has_residual) res = residual_array(residual, x);
  const std::size_t bytes = f32_bytes(s.count());
  const std::size_t w_bytes = f32_bytes(s.cols);
  DeviceBuffer d_x(bytes);
  DeviceBuffer d_w(w_bytes);
  DeviceBuffer d_r(has_residual ? bytes : 0);
  DeviceBuffer d_out(bytes);
  copy_h2d(d_x.get(), x.data(), bytes);
  copy_h2d(d_w.get(), weight.data(), w_bytes);
  if (has_residual) copy_h2d(d_r.get(), res.data(), bytes);
  rmsnorm_launch(d_x.as<float>(), d_w.as<float>(), has_residual ? d_r.as<float>() : nullptr,
                 d_out.as<float>(), s.rows32(), s.cols32(), eps, nullptr);
  require_writeable(out);
  copy_d2h(out.mutable_data(), d_out.get(), bytes);
  check_sync("rmsnorm kernel");
  return out;
}

void py_rmsnorm_launch(const py::int_& x, const py::int_& weight, const py::object& residual,
                       const py::int_& out, int rows, int cols, float eps, std::uint64_t stream) {
  const float* d_r = device_ptr_or_null<const float>(residual);
  const float* d_x = device_ptr<const float>(x);
  const float* d_w = device_ptr<const float>(weight);
  float* d_out = device_ptr<float>(out);
  rmsnorm_launch(d_x, d_w, d_r, d_out, rows, cols, eps, as_stream(stream));
}

void py_rmsnorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::object& residual,
                            const py::int_& out, int rows, int cols, float eps,
                            std::uint64_t stream) {
  const auto* d_r = device_ptr_or_null<const __nv_bfloat16>(residual);
  const auto* d_x = device_ptr<const __nv_bfloat16>(x);
  const float* d_w = device_ptr<const float>(weight);
  auto* d_out = device_ptr<__nv_bfloat16>(out);
  rmsnorm_launch_bf16(d_x, d_w, d_r, d_out, rows, cols, eps, as_stream(stream));
}

py::array_t<float> py_layernorm_cpu(const ArrF32& x, const ArrF32& weight, const ArrF32& bias,
                                    float eps) {
  const RowShape s = row_shape(x);
  check_weight_bias(weight, bias, s);
  check_dims32(s);
  const std::vector<float> b = vec_from_array_f32(bias);
  const std::vector<float> w = vec_from_array_f32(weight);
  const std::vector<float> xv = vec_from_array_f32(x);
  return array_from_vec_f32(layernorm_cpu(xv, w, b, s.rows32(), s.cols32(), eps), shape_of(x));
}

py::array_t<float> py_layernorm(const ArrF32& x, const ArrF32& weight, const ArrF32& bias,
                                float eps) {
  const RowShape s = row_shape(x);
  check_weight_bias(weight, bias, s);
  if (s.count() != 0) check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  if (s.count() == 0) return out;
  const std::size_t bytes = f32_bytes(s.count());
  const std::size_t v_bytes = f32_bytes(s.cols);
  DeviceBuffer d_x(bytes);
  DeviceBuffer d_w(v_bytes);
  DeviceBuffer d_b(v_bytes);
  DeviceBuffer d_out(bytes);
  copy_h2d(d_x.get(), x.data(), bytes);
  copy_h2d(d_w.get(), weight.data(), v_bytes);
  copy_h2d(d_b.get(), bias.data(), v_bytes);
  layernorm_launch(d_x.as<float>(), d_w.as<float>(), d_b.as<float>(), d_out.as<float>(),
                   s.rows32(), s.cols32(), eps, nullptr);
  require_writeable(out);
  copy_d2h(out.mutable_data(), d_out.get(), bytes);
  check_sync("layernorm kernel");
  return out;
}

void py_layernorm_launch(const py::int_& x, const py::int_& weight, const py::int_& bias,
                         const py::int_& out, int rows, int cols, float eps, std::uint64_t stream) {
  const float* d_x = device_ptr<const float>(x);
  const float* d_w = device_ptr<const float>(weight);
  const float* d_b = device_ptr<const float>(bias);
  float* d_out = device_ptr<float>(out);
  layernorm_launch(d_x, d_w, d_b, d_out, rows, cols, eps, as_stream(stream));
}

void py_layernorm_launch_bf16(const py::int_& x, const py::int_& weight, const py::int_& bias,
                              const py::int_& out, int rows, int cols, float eps,
                              std::uint64_t stream) {
  const auto* d_x = device_ptr<const __nv_bfloat16>(x);
  const float* d_w = device_ptr<const float>(weight);
  const float* d_b = device_ptr<const float>(bias);
  auto* d_out = device_ptr<__nv_bfloat16>(out);
  layernorm_launch_bf16(d_x, d_w, d_b, d_out, rows, cols, eps, as_stream(stream));
}

py::array_t<float> py_softmax_cpu(const ArrF32& x) {
  const RowShape s = row_shape(x);
  check_dims32(s);
  return array_from_vec_f32(softmax_cpu(vec_from_array_f32(x), s.rows32(), s.cols32()),
                            shape_of(x));
}

py::array_t<float> py_softmax(const ArrF32& x) {
  const RowShape s = row_shape(x);
  if (s.count() != 0) check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  if (s.count() == 0) return out;
  const std::size_t bytes = f32_bytes(s.count());
  DeviceBuffer d_in(bytes);
  DeviceBuffer d_out(bytes);
  copy_h2d(d_in.get(), x.data(), bytes);
  softmax_launch(d_in.as<float>(), d_out.as<float>(), s.rows32(), s.cols32(), nullptr);
  require_writeable(out);
  copy_d2h(out.mutable_data(), d_out.get(), bytes);
  check_sync("softmax kernel");
  return out;
}

void py_softmax_launch(const py::int_& in_, const py::int_& out, int rows, int cols,
                       std::uint64_t stream) {
  const float* d_in = device_ptr<const float>(in_);
  float* d_out = device_ptr<float>(out);
  softmax_launch(d_in, d_out, rows, cols, as_stream(stream));
}

void py_softmax_launch_bf16(const py::int_& in_, const py::int_& out, int rows, int cols,
                            std::uint64_t stream) {
  const auto* d_in = device_ptr<const __nv_bfloat16>(in_);
  auto* d_out = device_ptr<__nv_bfloat16>(out);
  softmax_launch_bf16(d_in, d_out, rows, cols, as_stream(stream));
}

}  // namespace tarnwick
