// Elementwise dense operators: activations, temperature scaling and the two-operand
// operations, as CPU references (f32) and as device launchers (f32 and bf16).
#pragma once

#include "kernels/common/portability.cuh"

#include <vector>

namespace tarnwick {

// CPU references: single precision, element by element, inputs untouched.
std::vector<float> silu_cpu(const std::vector<float>& x);
std::vector<float> gelu_cpu(const std::vector<float>& x);
std::vector<float> gelu_tanh_cpu(const std::vector<float>& x);
std::vector<float> relu_cpu(const std::vector<float>& x);
std::vector<float> tanh_cpu(const std::vector<float>& x);
std::vector<float> sigmoid_cpu(const std::vector<float>& x);
// Raises "temperature must be > 0" (invalid_argument) unless t > 0.
std::vector<float> temperature_cpu(const std::vector<float>& x, float t);
// The two-operand references compare element counts only.
std::vector<float> add_cpu(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> mul_cpu(const std::vector<float>& a, const std::vector<float>& b);
std::vector<float> swiglu_cpu(const std::vector<float>& gate, const std::vector<float>& up);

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
