// NumPy arrays as the CPU references take them: inputs read in place, results written
// straight into the new result array.
#pragma once

#include "bindings/common/common.h"
#include "bindings/common/staging.h"
#include "kernels/common/host_span.h"

#include <cstddef>
#include <cstdint>

namespace tarnwick {

// The elements of a C-contiguous array, in C order.
template <typename T>
Span<const T> view_of(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}
template <typename T>
Span<const T> view_of(const py::array_t<T, py::array::c_style>& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

// The elements of a result array made by this module (C-contiguous); "array is not
// writeable" (ValueError) for a read-only one.
template <typename T>
Span<T> out_view(py::array_t<T>& a) {
  require_writeable(a);
  return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}

// An int64 array read in place as the 64-bit token ids (long long) of the references.
inline Span<const long long> view_i64(const ArrI64& a) {
  static_assert(sizeof(long long) == sizeof(std::int64_t), "64-bit ids");
  return {reinterpret_cast<const long long*>(a.data()), static_cast<std::size_t>(a.size())};
}

// An int64 result array as the 64-bit token ids (long long) of the references.
inline Span<long long> out_view_i64(py::array_t<std::int64_t>& a) {
  static_assert(sizeof(long long) == sizeof(std::int64_t), "64-bit ids");
  require_writeable(a);
  return {reinterpret_cast<long long*>(a.mutable_data()), static_cast<std::size_t>(a.size())};
}

}  // namespace tarnwick
