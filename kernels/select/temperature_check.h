// The temperature check of every sampler, CPU and device alike. Samplers scale logits by
// 1 / t in single precision; a positive t whose reciprocal overflows would make that scale
// inf, and a zero logit 0 * inf = NaN, so such a t is refused instead.
#pragma once

#include <cmath>
#include <stdexcept>

namespace tarnwick {

// Raised for a float t > 0 whose reciprocal is inf (t below about 2^-128).
inline constexpr const char kTemperatureTooSmall[] = "temperature is too small: its reciprocal overflows float";

// For a t > 0: raises when 1 / t overflows float.
inline void require_finite_inverse_temperature(float t) {
  const float inv = 1.0f / t;
  if (std::isinf(inv)) throw std::invalid_argument(kTemperatureTooSmall);
}

// t > 0 (a NaN fails), then a finite 1 / t.
inline void require_temperature(float t) {
  if (!(t > 0.0f)) throw std::invalid_argument("temperature must be > 0");
  require_finite_inverse_temperature(t);
}

// The same for a double t that will be rounded to float: the positivity test is made on
// the double, the reciprocal test on the float the samplers receive. A t that rounds to 0
// is left to the sampler, whose own check refuses it as not > 0.
inline void require_temperature(double t) {
  if (!(t > 0.0)) throw std::invalid_argument("temperature must be > 0");
  const float f = static_cast<float>(t);
  if (f > 0.0f) require_finite_inverse_temperature(f);
}

}  // namespace tarnwick
