// Shared by every Python-facing body: parameter types of the function table and the
// conversions that happen inside the bodies (device addresses, optional pointers,
// sequences of token ids).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/numpy.h>

#include <cstdint>
#include <vector>

namespace tarnwick {

namespace py = pybind11;

// Array parameter kinds. float32 and int32 take any array-like with a forced cast;
// int64 and int8 only where NumPy counts the cast as safe.
using ArrF32 = py::array_t<float, py::array::c_style | py::array::forcecast>;
using ArrI32 = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using ArrI64 = py::array_t<std::int64_t, py::array::c_style>;
using ArrI8 = py::array_t<std::int8_t, py::array::c_style>;

// Device address of a pointer argument: the int's value as an unsigned 64-bit integer.
// A negative int or one of 2^64 or more raises the interpreter's OverflowError.
std::uint64_t device_address(const py::int_& value);

template <typename T>
T* device_ptr(const py::int_& value) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(device_address(value)));
}

// Optional pointer: None is null, an int is used as it is, anything else goes through int().
std::uint64_t ptr_or_null(const py::object& obj);

template <typename T>
T* device_ptr_or_null(const py::object& obj) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(ptr_or_null(obj)));
}

// Items of a sequence of token ids, each converted like a signed 64-bit integer.
std::vector<long long> int_sequence(const py::sequence& seq);

// Element count and shape of an array as 64-bit values.
std::int64_t element_count(const py::array& a);
std::vector<std::int64_t> shape_of(const py::array& a);

}  // namespace tarnwick
