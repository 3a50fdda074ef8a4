// Python bodies of int8 quantization and the int8 matrix products.
#pragma once

#include "bindings/common/common.h"

#include <tuple>

namespace tarnwick {

std::tuple<py::array_t<std::int8_t>, float> py_quantize_int8_cpu(const ArrF32& x);
py::array_t<float> py_dequantize_int8_cpu(const ArrI8& q, float scale);
void py_quantize_launch(const py::int_& x, const py::int_& q, const py::int_& scale, long long n,
                        std::uint64_t stream);
void py_dequantize_launch(const py::int_& q, const py::int_& x, float scale, long long n, std::uint64_t stream);
void py_qadd_launch(const py::int_& qa, const py::int_& qb, float sa, float sb, const py::int_& qy,
                    const py::int_& out_scale, long long n, std::uint64_t stream);

py::array_t<float> py_qgemm_cpu(const ArrI8& a, const ArrI8& b, int m, int n, int k, float sa, float sb);
py::array_t<float> py_qgemm(const ArrI8& a, const ArrI8& b, int m, int n, int k, float sa, float sb);
void py_qgemm_launch(const py::int_& a, const py::int_& b, const py::int_& y, int m, int n, int k, float sa,
                     float sb, std::uint64_t stream);
py::array_t<float> py_qgemm_perchannel_cpu(const ArrI8& a, const ArrI8& b, const ArrF32& sb, int m, int n, int k,
                                           float sa);
py::array_t<float> py_qgemm_perchannel(const ArrI8& a, const ArrI8& b, const ArrF32& sb, int m, int n, int k,
                                       float sa);
void py_qgemm_perchannel_launch(const py::int_& a, const py::int_& b, const py::int_& sb, const py::int_& y, int m,
                                int n, int k, float sa, std::uint64_t stream);

}  // namespace tarnwick
