// Elementwise dense operators: activations, temperature scaling and the two-operand
// operations, as device launchers (f32 and bf16); the CPU references are in activations_cpu.h.
#pragma once

#include "kernels/common/portability.cuh"

namespace tarnwick {

// Launchers: enqueue the operation over n elements on `stream`; n <= 0 does nothing.
// Any pointer may equal another (in-place use). A count too large for one launch grid
// is rejected before anything is enqueued.
void silu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void gelu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void gelu_tanh_launch(const float* in, float* out, long long n, cudaStream_t stream);
void relu_launch(const float* in, float* out, long long n, cudaStream_t stream);
void tanh_launch(const float* in, float* out, long long n, cudaStream_t stream);
void sigmoid_launch(const float* in, float* out, long long n, cudaStream_t stream);
// Multiplies by 1/t (computed once here); t itself is not checked.
void temperature_launch(const float* in, float* out, long long n, float t, cudaStream_t stream);
void add_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void mul_launch(const float* a, const float* b, float* out, long long n, cudaStream_t stream);
void swiglu_launch(const float* gate, const float* up, float* out, long long n,
                   cudaStream_t stream);

void silu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream);
void gelu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream);
void gelu_tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                           cudaStream_t stream);
void relu_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream);
void tanh_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                      cudaStream_t stream);
void sigmoid_launch_bf16(const __nv_bfloat16* in, __nv_bfloat16* out, long long n,
                         cudaStream_t stream);
void add_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream);
void mul_launch_bf16(const __nv_bfloat16* a, const __nv_bfloat16* b, __nv_bfloat16* out,
                     long long n, cudaStream_t stream);
void swiglu_launch_bf16(const __nv_bfloat16* gate, const __nv_bfloat16* up, __nv_bfloat16* out,
                        long long n, cudaStream_t stream);

}  // namespace tarnwick
