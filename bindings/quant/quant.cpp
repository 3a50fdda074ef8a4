#include "bindings/quant/quant.h"

#include "bindings/common/staging.h"
#include "kernels/quant/quantize.h"

#include <cstring>

namespace tarnwick {

namespace {

std::vector<signed char> vec_from_array_i8(const ArrI8& a) {
  const std::int64_t n = element_count(a);
  std::vector<signed char> v(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(v.data(), a.data(), static_cast<std::size_t>(n));
  return v;
}

}  // namespace

std::tuple<py::array_t<std::int8_t>, float> py_quantize_int8_cpu(const ArrF32& x) {
  const QuantizedInt8 r = quantize_int8_cpu(vec_from_array_f32(x));
  py::array_t<std::int8_t> q(static_cast<py::ssize_t>(r.q.size()));
  if (!r.q.empty()) std::memcpy(q.mutable_data(), r.q.data(), r.q.size());
  return {q, r.scale};
}

py::array_t<float> py_dequantize_int8_cpu(const ArrI8& q, float scale) {
  return array_from_vec_f32(dequantize_int8_cpu(vec_from_array_i8(q), scale), shape_of(q));
}

void py_quantize_launch(const py::int_& x, const py::int_& q, const py::int_& scale, long long n,
                        std::uint64_t stream) {
  const float* d_x = device_ptr<const float>(x);
  signed char* d_q = device_ptr<signed char>(q);
  float* d_scale = device_ptr<float>(scale);
  quantize_int8_launch(d_x, d_q, d_scale, n, static_cast<unsigned long>(stream));
}

void py_dequantize_launch(const py::int_& q, const py::int_& x, float scale, long long n, std::uint64_t stream) {
  const signed char* d_q = device_ptr<const signed char>(q);
  float* d_x = device_ptr<float>(x);
  dequantize_int8_launch(d_q, d_x, scale, n, static_cast<unsigned long>(stream));
}

void py_qadd_launch(const py::int_& qa, const py::int_& qb, float sa, float sb, const py::int_& qy,
                    const py::int_& out_scale, long long n, std::uint64_t stream) {
  const signed char* d_a = device_ptr<const signed char>(qa);
  const signed char* d_b = device_ptr<const signed char>(qb);
  signed char* d_y = device_ptr<signed char>(qy);
  float* d_scale = device_ptr<float>(out_scale);
  qadd_int8_launch(d_a, d_b, sa, sb, d_y, d_scale, n, static_cast<unsigned long>(stream));
}

}  // namespace tarnwick
