// Python bodies of int8 quantization.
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

}  // namespace tarnwick
