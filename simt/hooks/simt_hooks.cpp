#include <pybind11/pybind11.h>
PYBIND11_MODULE(_simt_hooks, m) { m.doc() = "test hooks of the CPU device"; }
