// Shared helpers of the CPU device's tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kernels/common/portability.cuh"
#include "simt/hooks.h"

namespace simt_test {

// Every test starts from a clean device: no errors, no captures, immediate streams, blocks in
// order, counters at zero, no injected failures.
class Device : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    simt::hooks::set_deferred(false);
    simt::hooks::reset_device();
    simt::hooks::clear_failures();
    simt::hooks::set_block_order(simt::hooks::BlockOrder::kInOrder, 0);
    simt::hooks::set_thread_order(simt::hooks::ThreadOrder::kAlternating);
    simt::hooks::set_poison(true, true);
    simt::hooks::reset_counters();
    (void)cudaGetLastError();
  }
};

// The value at a device address as it is now: waits for no queued work and is not counted as a
// copy (device memory is closed to plain host reads in the memcheck build, as on a GPU).
template <class T>
T peek(const T* p) {
  T v;
  simt::hooks::copy_direct(&v, p, sizeof v);
  return v;
}

// A device buffer of n elements of T, freed at scope end.
template <class T>
struct DevBuf {
  T* p = nullptr;
  size_t n;
  explicit DevBuf(size_t count) : n(count) { EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess); }
  DevBuf(const DevBuf&) = delete;
  ~DevBuf() { cudaFree(p); }
  void upload(const std::vector<T>& h) { ASSERT_EQ(cudaMemcpy(p, h.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess); }
  std::vector<T> download() const {
    std::vector<T> h(n);
    EXPECT_EQ(cudaMemcpy(h.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return h;
  }
};

}  // namespace simt_test
