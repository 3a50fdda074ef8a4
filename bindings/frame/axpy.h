// Python bodies of the frame's own operations: cuda_available and axpy.
#pragma once

#include "bindings/common/common.h"
#include "bindings/common/launch_form.h"
#include "kernels/frame/axpy.h"

namespace tarnwick {

bool py_cuda_available();
py::array_t<float> py_axpy_cpu(const ArrF32& x, float a, float b);
py::array_t<float> py_axpy(const ArrF32& x, float a, float b);
inline constexpr auto& py_axpy_launch = LaunchForm<axpy_launch>::call;

}  // namespace tarnwick
