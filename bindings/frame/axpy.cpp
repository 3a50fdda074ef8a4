#include "bindings/frame/axpy.h"

#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/frame/axpy.h"
#include "kernels/frame/axpy_cpu.h"

namespace tarnwick {

bool py_cuda_available() {
  int count = 0;
  cudaError_t err = cudaGetDeviceCount(&count);
  // The runtime keeps the failed query as its last error; left there, the next launch
  // check of an unrelated call would report it as its own failure.
  discard_error(err);
  return err == cudaSuccess && count > 0;
}

py::array_t<float> py_axpy_cpu(const ArrF32& x, float a, float b) {
  py::array_t<float> out = new_array_f32(shape_of(x));
  axpy_cpu(view_of(x), a, b, out_view(out));
  return out;
}

py::array_t<float> py_axpy(const ArrF32& x, float a, float b) {
  return stage_elementwise(
      "elementwise kernel", [a, b](const float* in, float* out, long long n) { axpy_launch(in, out, n, a, b, nullptr); },
      x);
}

}  // namespace tarnwick
