#include "bindings/common/common.h"

namespace tarnwick {

std::uint64_t device_address(const py::int_& value) {
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return static_cast<std::uint64_t>(v);
}

std::uint64_t ptr_or_null(const py::object& obj) {
  if (obj.is_none()) return 0;
  if (PyLong_Check(obj.ptr())) return device_address(py::reinterpret_borrow<py::int_>(obj));
  // int() of anything else; its own TypeError or ValueError propagates unchanged.
  PyObject* as_int = PyNumber_Long(obj.ptr());
  if (as_int == nullptr) throw py::error_already_set();
  return device_address(py::reinterpret_steal<py::int_>(as_int));
}

std::vector<long long> int_sequence(const py::sequence& seq) {
  const std::size_t n = py::len(seq);
  std::vector<long long> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(py::object(seq[i]).cast<long long>());
  return out;
}

std::int64_t element_count(const py::array& a) {
  std::int64_t n = 1;
  for (py::ssize_t d = 0; d < a.ndim(); ++d) n *= static_cast<std::int64_t>(a.shape(d));
  return n;
}

std::vector<std::int64_t> shape_of(const py::array& a) {
  std::vector<std::int64_t> s(static_cast<std::size_t>(a.ndim()));
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s[static_cast<std::size_t>(d)] = a.shape(d);
  return s;
}

}  // namespace tarnwick
