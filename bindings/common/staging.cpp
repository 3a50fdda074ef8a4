#include "bindings/common/staging.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace tarnwick {

DeviceBuffer::DeviceBuffer(std::size_t bytes) {
  if (bytes == 0) return;
  if (cudaMalloc(&ptr_, bytes) != cudaSuccess) {
    ptr_ = nullptr;
    raise_cuda("cudaMalloc failed");
  }
}

DeviceBuffer::~DeviceBuffer() {
  // A failed free is ignored, but its error must not linger for the next launch check.
  if (ptr_ != nullptr) discard_error(cudaFree(ptr_));
}

StagedCall::~StagedCall() {
  while (!buffers_.empty()) buffers_.pop_back();
}

DeviceBuffer& StagedCall::allocate(std::size_t bytes) {
  buffers_.push_back(std::make_unique<DeviceBuffer>(bytes));
  return *buffers_.back();
}

void StagedCall::upload() {
  for (const Upload& u : pending_) copy_h2d(u.device, u.host, u.bytes);
  pending_.clear();
}

void StagedCall::finish(py::array result, const void* device, std::size_t bytes) {
  require_writeable(result);
  copy_d2h(result.mutable_data(), device, bytes);
  sync();
}

void raise_cuda(const char* label) {
  const cudaError_t err = cudaGetLastError();
  throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(err));
}

void copy_h2d(void* dst, const void* src, std::size_t bytes) {
  if (cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice) != cudaSuccess) raise_cuda("H2D copy failed");
}

void copy_d2h(void* dst, const void* src, std::size_t bytes) {
  if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) raise_cuda("D2H copy failed");
}

void check_sync(const char* label) {
  if (cudaDeviceSynchronize() == cudaSuccess) return;
  const cudaError_t err = cudaGetLastError();
  throw std::runtime_error(std::string(label) + " failed: " + cudaGetErrorString(err));
}

void require_writeable(const py::array& a) {
  if (!a.writeable()) throw std::domain_error("array is not writeable");
}

std::vector<float> vec_from_array_f32(const ArrF32& a) {
  const std::int64_t n = element_count(a);
  std::vector<float> v(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(v.data(), a.data(), static_cast<std::size_t>(n) * sizeof(float));
  return v;
}

py::array_t<float> new_array_f32(const std::vector<std::int64_t>& shape) {
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  return py::array_t<float>(dims);
}

py::array_t<float> array_from_vec_f32(const std::vector<float>& data,
                                      const std::vector<std::int64_t>& shape) {
  py::array_t<float> out = new_array_f32(shape);
  if (data.empty()) return out;
  require_writeable(out);
  std::memcpy(out.mutable_data(), data.data(), data.size() * sizeof(float));
  return out;
}

}  // namespace tarnwick
