#include "bindings/dense/dense_common.h"

#include <stdexcept>

namespace tarnwick {

std::pair<std::int64_t, std::int64_t> rows_cols(const ArrF32& a) {
  if (a.ndim() == 1) return {1, a.shape(0)};
  if (a.ndim() == 2) return {a.shape(0), a.shape(1)};
  throw std::invalid_argument("expected a 1-D or 2-D array");
}

bool same_shape(const py::array& a, const py::array& b) {
  if (a.ndim() != b.ndim()) return false;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) {
    if (a.shape(d) != b.shape(d)) return false;
  }
  return true;
}

}  // namespace tarnwick
