// CPU references of the elementwise operators: single precision, element by element in
// index order, with the host C library's expf, erff and tanhf. Each writes its result into
// `out`, which holds as many elements as the (first) input and may be that input.
#pragma once

#include "kernels/common/host_span.h"

namespace tarnwick {

void silu_cpu(Span<const float> x, Span<float> out);
void gelu_cpu(Span<const float> x, Span<float> out);
void gelu_tanh_cpu(Span<const float> x, Span<float> out);
void relu_cpu(Span<const float> x, Span<float> out);
void tanh_cpu(Span<const float> x, Span<float> out);
void sigmoid_cpu(Span<const float> x, Span<float> out);
// Raises "temperature must be > 0" (invalid_argument) unless t > 0, before anything else.
void temperature_cpu(Span<const float> x, float t, Span<float> out);
// The two-operand references compare element counts only.
void add_cpu(Span<const float> a, Span<const float> b, Span<float> out);
void mul_cpu(Span<const float> a, Span<const float> b, Span<float> out);
void swiglu_cpu(Span<const float> gate, Span<const float> up, Span<float> out);

}  // namespace tarnwick
