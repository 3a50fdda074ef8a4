// Staging helpers of the staged forms: device buffers, synchronous copies with fixed
// labels, the final device synchronisation, and host vectors for the CPU references.
#pragma once

#include "bindings/common/common.h"
#include "kernels/common/launch_check.h"
#include "kernels/common/portability.cuh"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwick {

// Scoped owner of one device allocation; nothing is allocated for 0 bytes.
class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t bytes);
  ~DeviceBuffer();
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* get() const { return ptr_; }
  template <typename T>
  T* as() const { return static_cast<T*>(ptr_); }

 private:
  void* ptr_ = nullptr;
};

// The stream handle of a launch form (0 is the legacy default stream).
inline cudaStream_t as_stream(std::uint64_t handle) {
  return reinterpret_cast<cudaStream_t>(static_cast<std::uintptr_t>(handle));
}

[[noreturn]] void raise_cuda(const char* label);
void copy_h2d(void* dst, const void* src, std::size_t bytes);
void copy_d2h(void* dst, const void* src, std::size_t bytes);
void check_sync(const char* label);

// Raises "array is not writeable" (ValueError) for a read-only array.
void require_writeable(const py::array& a);

std::vector<float> vec_from_array_f32(const ArrF32& a);
py::array_t<float> array_from_vec_f32(const std::vector<float>& data,
                                      const std::vector<std::int64_t>& shape);
// A new, uninitialised C-contiguous float32 array.
py::array_t<float> new_array_f32(const std::vector<std::int64_t>& shape);

// Staged form of an operation with one float32 input and one output of its shape:
// `launch(in, out, n)` enqueues the work on stream 0; the device is synchronised under `label`.
template <typename Launch>
py::array_t<float> stage_one_operand(const ArrF32& x, const char* label, Launch launch) {
  const std::int64_t n = element_count(x);
  py::array_t<float> result = new_array_f32(shape_of(x));
  if (n == 0) return result;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  DeviceBuffer d_in(bytes);
  DeviceBuffer d_out(bytes);
  copy_h2d(d_in.get(), x.data(), bytes);
  launch(d_in.as<const float>(), d_out.as<float>(), static_cast<long long>(n));
  require_writeable(result);
  copy_d2h(result.mutable_data(), d_out.get(), bytes);
  check_sync(label);
  return result;
}

}  // namespace tarnwick
