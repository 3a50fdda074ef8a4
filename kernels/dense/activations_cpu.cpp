#include "kernels/dense/activations_cpu.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace tarnwick {
namespace {

// f32 constants: sqrt(2), the cubic coefficient and sqrt(2/pi) of the GELU forms.
constexpr float kSqrt2 = 1.4142135f;
constexpr float kGeluCubic = 0.044715f;
constexpr float kSqrt2OverPi = 0.7978846f;

void check_out(Span<const float> x, Span<float> out) {
  if (out.size() != x.size()) throw std::invalid_argument("out must have the size of the input");
}

// Plain indexed loops: the compiler vectorises those whose operations are IEEE adds,
// multiplies, divides and selects (the same bits lane by lane; it checks for overlap at run
// time) and calls the library function element by element in the others.
template <typename F>
void map_unary(Span<const float> x, Span<float> out, F f) {
  check_out(x, out);
  const float* in = x.data();
  float* y = out.data();
  const std::size_t n = x.size();
  for (std::size_t i = 0; i < n; ++i) y[i] = f(in[i]);
}

template <typename F>
void map_binary(Span<const float> a, Span<const float> b, Span<float> out, F f) {
  check_out(a, out);
  const float* pa = a.data();
  const float* pb = b.data();
  float* y = out.data();
  const std::size_t n = a.size();
  for (std::size_t i = 0; i < n; ++i) y[i] = f(pa[i], pb[i]);
}

inline float silu_ref(float x) {
  const float e = std::exp(-x);
  const float d = e + 1.0f;
  return x / d;
}

}  // namespace

void silu_cpu(Span<const float> x, Span<float> out) { map_unary(x, out, silu_ref); }

void gelu_cpu(Span<const float> x, Span<float> out) {
  map_unary(x, out, [](float v) {
    const float half = v * 0.5f;
    const float y = v / kSqrt2;
    const float e = std::erf(y) + 1.0f;
    return half * e;
  });
}

void gelu_tanh_cpu(Span<const float> x, Span<float> out) {
  map_unary(x, out, [](float v) {
    const float c = kGeluCubic * v;
    const float c2 = c * v;
    const float c3 = c2 * v;
    const float u = c3 + v;
    const float w = u * kSqrt2OverPi;
    const float half = v * 0.5f;
    const float t = std::tanh(w) + 1.0f;
    return half * t;
  });
}

void relu_cpu(Span<const float> x, Span<float> out) {
  // NaN and -0.0 both fail the comparison and give +0.0.
  map_unary(x, out, [](float v) { return v > 0.0f ? v : 0.0f; });
}

void tanh_cpu(Span<const float> x, Span<float> out) {
  map_unary(x, out, [](float v) { return std::tanh(v); });
}

void sigmoid_cpu(Span<const float> x, Span<float> out) {
  map_unary(x, out, [](float v) {
    const float d = std::exp(-v) + 1.0f;
    return 1.0f / d;
  });
}

void temperature_cpu(Span<const float> x, float t, Span<float> out) {
  if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
  map_unary(x, out, [t](float v) { return v / t; });
}

void add_cpu(Span<const float> a, Span<const float> b, Span<float> out) {
  if (a.size() != b.size()) throw std::invalid_argument("add: inputs must have the same size");
  map_binary(a, b, out, [](float u, float v) { return u + v; });
}

void mul_cpu(Span<const float> a, Span<const float> b, Span<float> out) {
  if (a.size() != b.size()) throw std::invalid_argument("mul: inputs must have the same size");
  map_binary(a, b, out, [](float u, float v) { return u * v; });
}

void swiglu_cpu(Span<const float> gate, Span<const float> up, Span<float> out) {
  if (gate.size() != up.size()) throw std::invalid_argument("gate.size() must equal up.size()");
  map_binary(gate, up, out, [](float g, float u) { return silu_ref(g) * u; });
}

}  // namespace tarnwick
