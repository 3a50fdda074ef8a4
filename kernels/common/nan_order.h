// Which NaN a sum passes on when both operands are NaN is left open by IEEE arithmetic: x86
// passes on its first source operand, and the compiler may swap the operands of an addition
// (and does so differently in scalar, vector and remainder code). The CPU references fix
// it where two NaNs can meet, so that their results keep the same bits whatever the code
// generation: the named operand's NaN wins (made quiet, as the addition makes it).
#pragma once

namespace tarnwick {

template <typename T>
inline T add_nan_left(T left, T right) {
  return left != left ? left + left : left + right;
}

// The NaN that a sum 0 + t(0) + t(1) + ... + t(count - 1) ends with when the running sum's
// NaN wins: that of its first NaN term, made quiet. Only for terms that are never -inf, so
// that the sum makes no NaN of its own. `sum` is the sum as computed, returned as it is
// unless it is NaN; term(j) gives t(j).
template <typename Term>
inline float first_nan_term(float sum, int count, Term term) {
  if (sum == sum) return sum;
  for (int j = 0; j < count; ++j) {
    const float t = term(j);
    if (t != t) return 0.0f + t;
  }
  return sum;
}

}  // namespace tarnwick
