// Python bodies of RoPE: CPU reference, staged and launch forms.
#pragma once

#include "bindings/common/common.h"

#include <tuple>

namespace tarnwick {

std::tuple<py::array_t<float>, py::object> py_rope_cpu(bool neox, const ArrF32& q, const py::object& k, double theta, long long pos_offset);
std::tuple<py::array_t<float>, py::object> py_rope(bool neox, const ArrF32& q, const py::object& k, double theta, long long pos_offset);
void py_rope_launch(bool neox, const py::int_& in_, const py::int_& out, int seq, int dim, double theta, int pos_offset, std::uint64_t stream);
void py_rope_launch_bf16(const py::int_& in_, const py::int_& out, int seq, int dim, double theta, int pos_offset, std::uint64_t stream);
void py_rope_neox_launch_bf16(const py::int_& in_, const py::int_& out, int seq, int dim, double theta, int pos_offset, std::uint64_t stream);

}  // namespace tarnwick
