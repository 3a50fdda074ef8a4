// Argument checks and int64 host conversions shared by every sampling, selection and
// penalty body. All checks raise std::invalid_argument (ValueError) unless noted.
#pragma once

#include "bindings/common/common.h"

#include <cstdint>
#include <vector>

namespace tarnwick {

// rows < 0: "rows must be >= 0"; n <= 0: "sample of empty logits".
void check_rows_n(int rows, int n);

// 2-D, then check_rows_n, then shape == (rows, n).
void check_logits_2d(const ArrF32& logits, int rows, int n);

// One seed per row; any shape with that many elements is accepted.
void check_seeds(const ArrI64& seeds, int rows);

// t > 0, a NaN fails: "temperature must be > 0"; then a t whose float reciprocal
// overflows is refused (kTemperatureTooSmall).
void check_temperature(double t);

// A ragged batch: rows + 1 one-dimensional, non-decreasing offsets from 0 to the id
// count, every id in [0, vocab). Messages are prefixed with `name`. The caller has
// already checked rows >= 0. A non-1-D offsets array is an IndexError.
void check_offsets(const ArrI64& ids, const ArrI64& offsets, int rows, int vocab,
                   const char* name);

// All elements in C order (a 0-d array gives one).
std::vector<long long> vec_from_array_i64(const ArrI64& a);

// A new 1-D int64 array holding the vector's values.
py::array_t<std::int64_t> array_from_vec_i64(const std::vector<long long>& v);

}  // namespace tarnwick
