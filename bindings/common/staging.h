// Staging helpers of the staged forms: device buffers, synchronous copies with fixed
// labels, the final device synchronisation, and host vectors for the CPU references.
#pragma once

#include "bindings/common/common.h"
#include "kernels/common/errors.h"
#include "kernels/common/portability.cuh"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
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

// The device side of one staged call: buffers allocated in the order asked for (inputs and
// outputs; 0 bytes allocates and copies nothing), inputs copied by upload() in that order,
// results copied back, the device synchronised under the call's label, and every buffer
// freed in reverse order of allocation on every path out.
class StagedCall {
 public:
  explicit StagedCall(const char* label) : label_(label) {}
  ~StagedCall();
  StagedCall(const StagedCall&) = delete;
  StagedCall& operator=(const StagedCall&) = delete;

  // A device buffer for `bytes` of host data, copied at the next upload().
  template <typename T>
  const T* input(const void* host, std::size_t bytes) {
    DeviceBuffer& b = allocate(bytes);
    if (bytes > 0) pending_.push_back({b.get(), host, bytes});
    return b.as<const T>();
  }
  // A device buffer for a result.
  template <typename T>
  T* output(std::size_t bytes) {
    return allocate(bytes).as<T>();
  }
  // Copies the inputs given since the last upload, in the order given.
  void upload();
  void download(void* host, const void* device, std::size_t bytes) { copy_d2h(host, device, bytes); }
  // Synchronises the device; a failure raises the label, " failed: " and the error text.
  void sync() { check_sync(label_); }
  // The usual ending: the result copied into a new array, then the synchronisation.
  void finish(py::array result, const void* device, std::size_t bytes);

 private:
  struct Upload {
    void* device;
    const void* host;
    std::size_t bytes;
  };
  DeviceBuffer& allocate(std::size_t bytes);

  const char* label_;
  std::vector<std::unique_ptr<DeviceBuffer>> buffers_;
  std::vector<Upload> pending_;
};

namespace staging_detail {
template <typename Launch, std::size_t... I>
void launch_with(Launch& launch, const float* const* in, float* out, long long n,
                 std::index_sequence<I...>) {
  launch(in[I]..., out, n);
}
}  // namespace staging_detail

// Staged form of an elementwise operation: float32 inputs of one shape (the caller checks
// that) and one output of that shape. `launch(in..., out, n)` enqueues the work on stream 0;
// the device is synchronised under `label`.
template <typename Launch, typename... More>
py::array_t<float> stage_elementwise(const char* label, Launch launch, const ArrF32& first,
                                     const More&... more) {
  const std::int64_t n = element_count(first);
  py::array_t<float> result = new_array_f32(shape_of(first));
  if (n == 0) return result;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  StagedCall call(label);
  // A braced list runs left to right: the buffers are made in argument order.
  const float* const d_in[] = {call.input<float>(first.data(), bytes),
                               call.input<float>(more.data(), bytes)...};
  float* d_out = call.output<float>(bytes);
  call.upload();
  staging_detail::launch_with(launch, d_in, d_out, static_cast<long long>(n),
                              std::make_index_sequence<1 + sizeof...(More)>{});
  call.finish(result, d_out, bytes);
  return result;
}

}  // namespace tarnwick
