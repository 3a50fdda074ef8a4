// Python bodies of the frame's own operations: cuda_available and axpy.
#pragma once

#include "bindings/common/common.h"

namespace tarnwick {

bool py_cuda_available();
py::array_t<float> py_axpy_cpu(const ArrF32& x, float a, float b);
py::array_t<float> py_axpy(const ArrF32& x, float a, float b);
void py_axpy_launch(const py::int_& in_, const py::int_& out, long long n, float a, float b,
                    std::uint64_t stream);

}  // namespace tarnwick
