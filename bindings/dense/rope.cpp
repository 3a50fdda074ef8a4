#include "bindings/dense/rope.h"

#include "bindings/dense/dense_common.h"
#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/dense/rope.h"
#include "kernels/dense/rope_cpu.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>

namespace tarnwick {
namespace {

struct RopeArgs {
  std::int64_t seq;
  std::int64_t dim;
  std::optional<ArrF32> k;
};

// The base every form uses: theta narrowed to float. Zero, negative, NaN or infinite (also a
// double beyond the float range) gives NaN angles on the device while the CPU reference
// still rotates pair 0, so it is refused.
float rope_base(double theta) {
  const float base = static_cast<float>(theta);
  if (!(base > 0.0f) || std::isinf(base)) {
    throw std::invalid_argument("theta must be a positive finite number");
  }
  return base;
}

// The array forms' checks, in order: rank of q, even dim, position, shape of k, last
// position within 32 bits, base.
RopeArgs check_rope_arrays(const ArrF32& q, const py::object& k, long long pos_offset, double theta) {
  if (q.ndim() != 2) throw std::invalid_argument("q must be 2-D [seq, dim]");
  RopeArgs args{q.shape(0), q.shape(1), std::nullopt};
  if (args.dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
  if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
  if (!k.is_none()) {
    ArrF32 karr(k);
    if (!same_shape(q, karr)) throw std::invalid_argument("k must have the same shape as q");
    args.k = std::move(karr);
  }
  // Positions are 32-bit on the device and in the references; a larger one would be cut to
  // its low bits and rotate by a wrong angle.
  if (pos_offset > INT_MAX || (args.seq > 0 && args.seq - 1 > INT_MAX - pos_offset)) {
    throw std::invalid_argument("pos_offset + seq must be <= 2^31");
  }
  rope_base(theta);
  return args;
}

// The kernels and references take 32-bit sizes; a larger dimension would be cut short and
// leave the result unwritten, so it is refused.
void check_rope_dims32(std::int64_t seq, std::int64_t dim) {
  if (seq > INT_MAX || dim > INT_MAX) throw std::invalid_argument("seq and dim must be < 2^31");
}

py::array_t<float> run_rope_staged(const ArrF32& a, std::int64_t seq, std::int64_t dim, bool neox,
                                   double theta, long long pos_offset) {
  const std::int64_t n = seq * dim;
  if (n != 0) check_rope_dims32(seq, dim);
  py::array_t<float> out = new_array_f32(shape_of(a));
  if (n == 0) return out;
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  StagedCall call("rope kernel");
  const float* d_in = call.input<float>(a.data(), bytes);
  float* d_out = call.output<float>(bytes);
  call.upload();
  const float base = static_cast<float>(theta);
  const int seq32 = static_cast<int>(seq);
  const int dim32 = static_cast<int>(dim);
  const int pos32 = static_cast<int>(pos_offset);
  if (neox) {
    rope_neox_launch(d_in, d_out, seq32, dim32, base, pos32, nullptr);
  } else {
    rope_launch(d_in, d_out, seq32, dim32, base, pos32, nullptr);
  }
  call.finish(out, d_out, bytes);
  return out;
}

}  // namespace

std::tuple<py::array_t<float>, py::object> py_rope_cpu(bool neox, const ArrF32& q,
                                                       const py::object& k, double theta,
                                                       long long pos_offset) {
  const RopeArgs args = check_rope_arrays(q, k, pos_offset, theta);
  check_rope_dims32(args.seq, args.dim);
  py::array_t<float> q_out = new_array_f32(shape_of(q));
  py::array_t<float> k_arr;
  Span<const float> kv;
  Span<float> k_view;
  if (args.k) {
    k_arr = new_array_f32(shape_of(q));
    kv = view_of(*args.k);
    k_view = out_view(k_arr);
  }
  const float base = static_cast<float>(theta);
  const Span<const float>* kp = args.k ? &kv : nullptr;
  const int seq32 = static_cast<int>(args.seq);
  const int dim32 = static_cast<int>(args.dim);
  const int pos32 = static_cast<int>(pos_offset);
  if (neox) {
    rope_neox_cpu(view_of(q), kp, seq32, dim32, pos32, base, out_view(q_out), k_view);
  } else {
    rope_cpu(view_of(q), kp, seq32, dim32, pos32, base, out_view(q_out), k_view);
  }
  py::object k_out = py::none();
  if (args.k) k_out = k_arr;
  return {q_out, k_out};
}

std::tuple<py::array_t<float>, py::object> py_rope(bool neox, const ArrF32& q, const py::object& k,
                                                   double theta, long long pos_offset) {
  const RopeArgs args = check_rope_arrays(q, k, pos_offset, theta);
  py::object k_out = py::none();
  if (args.k) k_out = run_rope_staged(*args.k, args.seq, args.dim, neox, theta, pos_offset);
  py::array_t<float> q_out = run_rope_staged(q, args.seq, args.dim, neox, theta, pos_offset);
  return {q_out, k_out};
}

void py_rope_launch(bool neox, const py::int_& in_, const py::int_& out, int seq, int dim,
                    double theta, int pos_offset, std::uint64_t stream) {
  if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
  if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
  const float base = rope_base(theta);
  const float* d_in = device_ptr<const float>(in_);
  float* d_out = device_ptr<float>(out);
  if (neox) {
    rope_neox_launch(d_in, d_out, seq, dim, base, pos_offset, as_stream(stream));
  } else {
    rope_launch(d_in, d_out, seq, dim, base, pos_offset, as_stream(stream));
  }
}

void py_rope_launch_bf16(const py::int_& in_, const py::int_& out, int seq, int dim, double theta,
                         int pos_offset, std::uint64_t stream) {
  const float base = rope_base(theta);
  const auto* d_in = device_ptr<const __nv_bfloat16>(in_);
  auto* d_out = device_ptr<__nv_bfloat16>(out);
  rope_launch_bf16(d_in, d_out, seq, dim, base, pos_offset, as_stream(stream));
}

void py_rope_neox_launch_bf16(const py::int_& in_, const py::int_& out, int seq, int dim,
                              double theta, int pos_offset, std::uint64_t stream) {
  const float base = rope_base(theta);
  const auto* d_in = device_ptr<const __nv_bfloat16>(in_);
  auto* d_out = device_ptr<__nv_bfloat16>(out);
  rope_neox_launch_bf16(d_in, d_out, seq, dim, base, pos_offset, as_stream(stream));
}

}  // namespace tarnwick
