#include "bindings/quant/quant.h"

#include "bindings/common/staging.h"
#include "kernels/quant/qgemm.h"
#include "kernels/quant/quantize.h"

#include <cstring>
#include <stdexcept>

namespace tarnwick {

namespace {

std::vector<signed char> vec_from_array_i8(const ArrI8& a) {
  const std::int64_t n = element_count(a);
  std::vector<signed char> v(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(v.data(), a.data(), static_cast<std::size_t>(n));
  return v;
}

// Operand element counts of the CPU and staged products (`a` first); only counts are
// compared, so a flat operand serves as well as a matrix.
void check_operand_counts(const ArrI8& a, const ArrI8& b, int m, int n, int k) {
  if (element_count(a) != static_cast<std::int64_t>(m) * k || element_count(b) != static_cast<std::int64_t>(n) * k)
    throw std::invalid_argument("qgemm operand size mismatch");
}

void check_scale_count(const ArrF32& sb, int n) {
  if (element_count(sb) != n) throw std::invalid_argument("per-channel scale vector must have n entries");
}

py::array_t<float> result_array(const std::vector<float>& c, int m, int n) {
  return array_from_vec_f32(c, {m, n});
}

// Staged product: operand checks, buffers for a and b (uploaded) and C, `launch(dA, dB,
// dC)` when there is work, readback and the device synchronisation under the call's label
// (also for an empty result). `call` may already hold the scales of the per-channel form.
template <typename Launch>
py::array_t<float> stage_qgemm(StagedCall& call, const ArrI8& a, const ArrI8& b, int m, int n, int k,
                               Launch launch) {
  check_operand_counts(a, b, m, n, k);
  check_qgemm_dims(m, n, k);
  const signed char* d_a = call.input<signed char>(a.data(), static_cast<std::size_t>(element_count(a)));
  const signed char* d_b = call.input<signed char>(b.data(), static_cast<std::size_t>(element_count(b)));
  call.upload();
  const std::size_t c_bytes = static_cast<std::size_t>(m) * static_cast<std::size_t>(n) * sizeof(float);
  float* d_c = call.output<float>(c_bytes);
  if (m > 0 && n > 0) launch(d_a, d_b, d_c);
  py::array_t<float> result = new_array_f32({m, n});
  if (c_bytes != 0) {
    call.finish(result, d_c, c_bytes);
  } else {
    call.sync();
  }
  return result;
}

}  // namespace

std::tuple<py::array_t<std::int8_t>, float> py_quantize_int8_cpu(const ArrF32& x) {
  // Reads the converted array in place and writes straight into the result.
  const std::int64_t n = element_count(x);
  py::array_t<std::int8_t> q(static_cast<py::ssize_t>(n));
  const float scale = quantize_int8_cpu(x.data(), static_cast<std::size_t>(n),
                                        reinterpret_cast<signed char*>(q.mutable_data()));
  return {q, scale};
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

py::array_t<float> py_qgemm_cpu(const ArrI8& a, const ArrI8& b, int m, int n, int k, float sa, float sb) {
  check_operand_counts(a, b, m, n, k);
  return result_array(qgemm_cpu(vec_from_array_i8(a), vec_from_array_i8(b), m, n, k, sa, sb), m, n);
}

py::array_t<float> py_qgemm_perchannel_cpu(const ArrI8& a, const ArrI8& b, const ArrF32& sb, int m, int n, int k,
                                           float sa) {
  check_operand_counts(a, b, m, n, k);
  check_scale_count(sb, n);
  return result_array(
      qgemm_perchannel_cpu(vec_from_array_i8(a), vec_from_array_i8(b), vec_from_array_f32(sb), m, n, k, sa), m, n);
}

py::array_t<float> py_qgemm(const ArrI8& a, const ArrI8& b, int m, int n, int k, float sa, float sb) {
  StagedCall call("qgemm kernel");
  return stage_qgemm(call, a, b, m, n, k, [&](const signed char* da, const signed char* db, float* dc) {
    qgemm_launch(da, db, dc, m, n, k, sa, sb, nullptr);
  });
}

py::array_t<float> py_qgemm_perchannel(const ArrI8& a, const ArrI8& b, const ArrF32& sb, int m, int n, int k,
                                       float sa) {
  check_scale_count(sb, n);
  StagedCall call("qgemm per-channel kernel");
  const float* d_s = call.input<float>(sb.data(), static_cast<std::size_t>(n) * sizeof(float));
  call.upload();
  return stage_qgemm(call, a, b, m, n, k, [&](const signed char* da, const signed char* db, float* dc) {
    qgemm_perchannel_launch(da, db, d_s, dc, m, n, k, sa, nullptr);
  });
}

void py_qgemm_launch(const py::int_& a, const py::int_& b, const py::int_& y, int m, int n, int k, float sa,
                     float sb, std::uint64_t stream) {
  const signed char* d_a = device_ptr<const signed char>(a);
  const signed char* d_b = device_ptr<const signed char>(b);
  float* d_y = device_ptr<float>(y);
  qgemm_launch(d_a, d_b, d_y, m, n, k, sa, sb, as_stream(stream));
}

void py_qgemm_perchannel_launch(const py::int_& a, const py::int_& b, const py::int_& sb, const py::int_& y, int m,
                                int n, int k, float sa, std::uint64_t stream) {
  const signed char* d_a = device_ptr<const signed char>(a);
  const signed char* d_b = device_ptr<const signed char>(b);
  const float* d_s = device_ptr<const float>(sb);
  float* d_y = device_ptr<float>(y);
  qgemm_perchannel_launch(d_a, d_b, d_s, d_y, m, n, k, sa, as_stream(stream));
}

}  // namespace tarnwick
