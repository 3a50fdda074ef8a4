// Errors of the runtime, in one place: the launch check, raising with the runtime's text,
// clearing an error that is deliberately ignored, and the capture-status query.
#pragma once

#include "kernels/common/portability.cuh"

#include <cstddef>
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

// Clears the runtime's last error and raises prefix + the text of `err` (the code a call
// returned), so the failure is reported once, under this label only.
[[noreturn]] inline void raise_returned(const std::string& prefix, cudaError_t err) {
  (void)cudaGetLastError();
  throw std::runtime_error(prefix + cudaGetErrorString(err));
}

// Clears the runtime's last error, whatever it is: after a failure that is handled here
// (a fallback, a skipped candidate) it must not reach a later launch check.
inline void clear_last_error() { (void)cudaGetLastError(); }

// Clears an error left by a call whose result is deliberately ignored (a failed free,
// a best-effort query), so a later launch check does not report it under its own label.
inline void discard_error(cudaError_t err) {
  if (err != cudaSuccess) clear_last_error();
}

// Refuses an argument: std::invalid_argument(message) unless `ok`.
inline void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

// Waits for `stream`; a failure raises prefix + the returned error's text.
inline void wait_stream(cudaStream_t stream, const char* prefix) {
  const cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) raise_returned(prefix, err);
}

// A synchronous read of device values into host memory; a failure raises `text` alone
// (the runtime's error is cleared).
inline void read_device(void* dst, const void* src, std::size_t bytes, const char* text) {
  if (cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    clear_last_error();
    throw std::runtime_error(text);
  }
}

// True only while `stream` is actively capturing; a failed query counts as not capturing
// and its error is cleared. An invalidated capture is not active either.
inline bool stream_capture_active(cudaStream_t stream) {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  const cudaError_t err = cudaStreamIsCapturing(stream, &status);
  if (err != cudaSuccess) {
    discard_error(err);
    return false;
  }
  return status == cudaStreamCaptureStatusActive;
}

}  // namespace tarnwick
