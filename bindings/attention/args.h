// Argument kinds of the attention and KV append bodies that must see the caller's object
// before its conversion: a cache updated in place (a converted copy would take the update
// and the caller's array would silently stay unchanged) and an index array (a forced cast to
// int32 would wrap entries of 2^31 and more into range before the range checks). Their
// signatures read as those of the plain float32 and int32 array parameters.
#pragma once

#include "bindings/common/common.h"

namespace tarnwick {

struct CacheArg {
  ArrF32 arr;
  bool callers = false;  // the caller's own C-contiguous float32 array, not a converted copy
};

struct IndexArg {
  ArrI32 arr;
  bool wide = false;  // an entry (before the cast) outside the 32-bit range
};

// Whether an array-like holds numbers outside [-2^31, 2^31) (floats counted after
// truncation; NaN counts as outside). Anything that is not a numeric array gives false.
bool outside_int32(py::handle src);

// Refuses a cache that is not the caller's own writeable float32 array: "<name> must be a
// writeable C-contiguous float32 array (it is updated in place)".
void require_in_place(const CacheArg& cache, const char* name);

}  // namespace tarnwick

namespace pybind11 {
namespace detail {

template <>
struct type_caster<tarnwick::CacheArg> {
  PYBIND11_TYPE_CASTER(tarnwick::CacheArg, handle_type_name<tarnwick::ArrF32>::name);
  bool load(handle src, bool convert) {
    const bool exact = tarnwick::ArrF32::check_(src);
    if (!convert && !exact) return false;
    value.arr = tarnwick::ArrF32::ensure(src);
    value.callers = exact;
    return static_cast<bool>(value.arr);
  }
  static handle cast(const tarnwick::CacheArg& v, return_value_policy, handle) {
    return v.arr.inc_ref();
  }
};

template <>
struct type_caster<tarnwick::IndexArg> {
  PYBIND11_TYPE_CASTER(tarnwick::IndexArg, handle_type_name<tarnwick::ArrI32>::name);
  bool load(handle src, bool convert) {
    const bool exact = tarnwick::ArrI32::check_(src);
    if (!convert && !exact) return false;
    value.wide = !exact && tarnwick::outside_int32(src);
    value.arr = tarnwick::ArrI32::ensure(src);
    return static_cast<bool>(value.arr);
  }
  static handle cast(const tarnwick::IndexArg& v, return_value_policy, handle) {
    return v.arr.inc_ref();
  }
};

}  // namespace detail
}  // namespace pybind11
