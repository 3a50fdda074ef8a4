// The grid executor of the CPU device: runs the blocks of a launch one after another, every
// CUDA thread of a block as a fiber. Internal to libsimt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../device.h"

namespace simt {
namespace exec {

enum class BlockOrder { kInOrder = 0, kReversed = 1, kShuffled = 2 };
enum class ThreadOrder { kAlternating = 0, kInOrder = 1, kReversed = 2, kWarpAhead = 3 };

struct Fault {
  cudaError_t code = cudaSuccess;
  std::string message;
};

// A static __shared__ variable.
struct SharedRange {
  unsigned char* addr;
  size_t size;
};
// The static shared variables a kernel may use (its own and those of device helpers); see
// shared_poison.cpp.
const std::vector<SharedRange>& shared_ranges(const void* kernel_fn);
// Bytes of the kernel's own static shared variables (0 where the symbol table is missing).
size_t static_shared_bytes(const void* kernel_fn);

// Runs every block of `k` (the caller holds the device lock). Returns the fault that stopped
// the grid, if any (deadlock, __trap, an exception escaping a thread).
Fault run_grid(const detail::KernelBase& k);

void set_block_order(BlockOrder order, uint64_t seed);
BlockOrder block_order();
void set_thread_order(ThreadOrder order);
void set_smem_poison(bool on);

}  // namespace exec
}  // namespace simt
