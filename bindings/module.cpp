// Module entry point: two-phase initialisation, per-interpreter module cache, no
// sub-interpreter support. Importing registers the functions and does nothing else.
#include "bindings/common/common.h"
#include "bindings/table.h"

PYBIND11_MODULE(_tarnwick, m, pybind11::multiple_interpreters::not_supported()) {
  m.doc() = "tarnwick native module: CPU reference, staged CUDA, and raw device-pointer launchers";
  tarnwick::bind_functions(m);
}
