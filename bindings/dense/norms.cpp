#include "bindings/dense/norms.h"

#include "bindings/dense/dense_common.h"
#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/dense/layernorm_cpu.h"
#include "kernels/dense/layernorm.h"
#include "kernels/dense/rmsnorm.h"
#include "kernels/dense/rmsnorm_cpu.h"
#include "kernels/dense/softmax.h"
#include "kernels/dense/softmax_cpu.h"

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
  const bool has_residual = !residual.is_none();
  ArrF32 res_arr;
  if (has_residual) res_arr = residual_array(residual, x);
  check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  const Span<const float> res = has_residual ? view_of(res_arr) : Span<const float>();
  rmsnorm_cpu(view_of(x), view_of(weight), s.rows32(), s.cols32(), has_residual ? &res : nullptr,
              eps, out_view(out));
  return out;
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
  StagedCall call("rmsnorm kernel");
  const float* d_x = call.input<float>(x.data(), bytes);
  const float* d_w = call.input<float>(weight.data(), w_bytes);
  // No residual: no buffer, and a null pointer for the launcher.
  const float* d_r = call.input<float>(has_residual ? res.data() : nullptr, has_residual ? bytes : 0);
  float* d_out = call.output<float>(bytes);
  call.upload();
  rmsnorm_launch(d_x, d_w, d_r, d_out, s.rows32(), s.cols32(), eps, nullptr);
  call.finish(out, d_out, bytes);
  return out;
}

py::array_t<float> py_layernorm_cpu(const ArrF32& x, const ArrF32& weight, const ArrF32& bias,
                                    float eps) {
  const RowShape s = row_shape(x);
  check_weight_bias(weight, bias, s);
  check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  layernorm_cpu(view_of(x), view_of(weight), view_of(bias), s.rows32(), s.cols32(), eps,
                out_view(out));
  return out;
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
  StagedCall call("layernorm kernel");
  const float* d_x = call.input<float>(x.data(), bytes);
  const float* d_w = call.input<float>(weight.data(), v_bytes);
  const float* d_b = call.input<float>(bias.data(), v_bytes);
  float* d_out = call.output<float>(bytes);
  call.upload();
  layernorm_launch(d_x, d_w, d_b, d_out, s.rows32(), s.cols32(), eps, nullptr);
  call.finish(out, d_out, bytes);
  return out;
}

py::array_t<float> py_softmax_cpu(const ArrF32& x) {
  const RowShape s = row_shape(x);
  check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  softmax_cpu(view_of(x), s.rows32(), s.cols32(), out_view(out));
  return out;
}

py::array_t<float> py_softmax(const ArrF32& x) {
  const RowShape s = row_shape(x);
  if (s.count() != 0) check_dims32(s);
  py::array_t<float> out = new_array_f32(shape_of(x));
  if (s.count() == 0) return out;
  const std::size_t bytes = f32_bytes(s.count());
  StagedCall call("softmax kernel");
  const float* d_in = call.input<float>(x.data(), bytes);
  float* d_out = call.output<float>(bytes);
  call.upload();
  softmax_launch(d_in, d_out, s.rows32(), s.cols32(), nullptr);
  call.finish(out, d_out, bytes);
  return out;
}

}  // namespace tarnwick
