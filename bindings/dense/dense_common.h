// Shape helpers of the dense operators' Python forms.
#pragma once

#include "bindings/common/common.h"

#include <cstdint>
#include <utility>

namespace tarnwick {

// A 1-D array of n elements is 1 row of n columns; a 2-D array (r, c) is r rows of c
// columns; anything else raises "expected a 1-D or 2-D array".
std::pair<std::int64_t, std::int64_t> rows_cols(const ArrF32& a);

// Same number of dimensions and the same extent in each; equal sizes alone do not match.
bool same_shape(const py::array& a, const py::array& b);

}  // namespace tarnwick
