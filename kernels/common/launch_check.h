// Read-and-clear of the runtime's last error after a launch (or a group of launches).
#pragma once

#include "kernels/common/portability.cuh"

#include <stdexcept>
#include <string>

namespace tarnwick {

// Raises std::runtime_error(label + ": " + error text) when a launch left an error.
inline void check_launch(const char* label) {
  cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) {
    throw std::runtime_error(std::string(label) + ": " + cudaGetErrorString(err));
  }
}

// Raises prefix + the text of the runtime's last error (the returned code when the last
// error has already been cleared).
[[noreturn]] inline void raise_last(const char* prefix, cudaError_t returned) {
  cudaError_t err = cudaGetLastError();
  if (err == cudaSuccess) err = returned;
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

// Clears an error left by a call whose result is deliberately ignored (a failed free,
// a best-effort query), so a later launch check does not report it under its own label.
inline void discard_error(cudaError_t err) {
  if (err != cudaSuccess) (void)cudaGetLastError();
}

}  // namespace tarnwick
