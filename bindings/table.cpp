// The module's whole Python API, one registration per function, in the fixed order
// of the public table (the number before each line). Argument names, types and
// defaults here are what callers see in every signature.
#include "bindings/table.h"

#include "bindings/axpy.h"

namespace tarnwick {

void bind_functions(py::module_& m) {
  // 1
  m.def("cuda_available", &py_cuda_available, "True if a CUDA device context can be created.");
  // 2
  m.def("axpy_cpu", &py_axpy_cpu, py::arg("x"), py::arg("a"), py::arg("b"));
  // 3
  m.def("axpy", &py_axpy, py::arg("x"), py::arg("a"), py::arg("b"));
  // 24
  m.def("axpy_launch", &py_axpy_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("a"), py::arg("b"), py::arg("stream") = 0);
}

}  // namespace tarnwick
