#include "bindings/select/selection.h"

#include "bindings/select/sampling_checks.h"
#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/select/argmax.h"
#include "kernels/select/argmax_cpu.h"
#include "kernels/select/methods.h"
#include "kernels/select/topk.h"
#include "kernels/select/topk_cpu.h"

#include <stdexcept>
#include <vector>

namespace tarnwick {

namespace {

void require_1d(const py::array& a, const char* message) {
  if (a.ndim() != 1) throw std::invalid_argument(message);
}

// The launchers count elements in 32 bits.
int length_of(const py::array& a) {
  if (a.shape(0) > 0x7fffffff) throw std::invalid_argument("input has more than 2^31 - 1 elements");
  return static_cast<int>(a.shape(0));
}

// Top-p's rule on the double, then on the float it rounds to: the launcher and the
// reference need p > 0 after rounding.
float checked_p(double p) {
  check_param(Method::kTopP, p);
  const float pf = static_cast<float>(p);
  if (!(pf > 0.0f)) throw std::invalid_argument("p must be in (0, 1]");
  return pf;
}

void check_argmax_batched(const ArrF32& x, int rows, int n) {
  if (x.ndim() != 2) throw std::invalid_argument("argmax_batched expects 2-D input");
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty input");
  if (x.shape(0) != rows || x.shape(1) != n) throw std::invalid_argument("x shape must be [rows, n]");
}

void check_topk_args(const ArrF32& x, int k) {
  require_1d(x, "topk expects 1-D input");
  if (k < 0 || static_cast<std::int64_t>(k) > x.shape(0)) {
    throw std::invalid_argument("k must be in [0, n]");
  }
}

py::array_t<std::int64_t> new_array_i64(std::int64_t n) {
  return py::array_t<std::int64_t>(std::vector<py::ssize_t>{static_cast<py::ssize_t>(n)});
}

}  // namespace

long long py_argmax_cpu(const ArrF32& x) {
  require_1d(x, "argmax expects 1-D input");
  return static_cast<long long>(argmax_cpu(view_of(x)));
}

long long py_argmax(const ArrF32& x) {
  require_1d(x, "argmax expects 1-D input");
  const int n = length_of(x);
  if (n == 0) throw std::invalid_argument("argmax of empty input");
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  StagedCall call("argmax kernel");
  const float* d_x = call.input<float>(x.data(), bytes);
  int* d_out = call.output<int>(sizeof(int));
  call.upload();
  argmax_launch(d_x, n, d_out, nullptr);
  call.sync();
  int index = 0;
  call.download(&index, d_out, sizeof(int));
  return index;
}

void py_argmax_launch(const py::int_& x, const py::int_& out, int n, std::uint64_t stream) {
  int* d_out = device_ptr<int>(out);
  const float* d_x = device_ptr<const float>(x);
  argmax_launch(d_x, n, d_out, as_stream(stream));
}

py::array_t<std::int64_t> py_argmax_batched_cpu(const ArrF32& x, int rows, int n) {
  check_argmax_batched(x, rows, n);
  py::array_t<std::int64_t> out = new_array_i64(rows);
  argmax_batched_cpu(view_of(x), rows, n, out_view_i64(out));
  return out;
}

py::array_t<std::int64_t> py_argmax_batched(const ArrF32& x, int rows, int n) {
  check_argmax_batched(x, rows, n);
  const std::size_t in_bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * sizeof(float);
  const std::size_t out_bytes = static_cast<std::size_t>(rows) * sizeof(long long);
  StagedCall call("argmax batched kernel");
  const float* d_x = call.input<float>(x.data(), rows > 0 ? in_bytes : 0);
  long long* d_out = call.output<long long>(out_bytes);
  call.upload();
  argmax_batched_launch(d_x, rows, n, d_out, nullptr);
  std::vector<long long> host(static_cast<std::size_t>(rows), 0);
  if (rows > 0) call.download(host.data(), d_out, out_bytes);
  call.sync();
  return array_from_vec_i64(host);
}

void py_argmax_batched_launch(const py::int_& x, int rows, int n, const py::int_& out,
                              std::uint64_t stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty input");
  long long* d_out = device_ptr<long long>(out);
  const float* d_x = device_ptr<const float>(x);
  argmax_batched_launch(d_x, rows, n, d_out, as_stream(stream));
}

std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topk_cpu(const ArrF32& x, int k) {
  check_topk_args(x, k);
  py::array_t<float> vals = new_array_f32({static_cast<std::int64_t>(k)});
  py::array_t<std::int64_t> ids = new_array_i64(k);
  topk_cpu(view_of(x), k, out_view(vals), out_view_i64(ids));
  return std::make_tuple(vals, ids);
}

std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topk(const ArrF32& x, int k) {
  check_topk_args(x, k);
  const int n = length_of(x);
  py::array_t<float> vals = new_array_f32({static_cast<std::int64_t>(k)});
  py::array_t<std::int64_t> ids = new_array_i64(k);
  if (k == 0) return std::make_tuple(vals, ids);
  const std::size_t kk = static_cast<std::size_t>(k);
  StagedCall call("topk kernel");
  const float* d_x = call.input<float>(x.data(), static_cast<std::size_t>(n) * sizeof(float));
  float* d_vals = call.output<float>(kk * sizeof(float));
  long long* d_ids = call.output<long long>(kk * sizeof(long long));
  call.upload();
  topk_launch(d_x, d_vals, d_ids, n, k, nullptr);
  call.sync();
  call.download(vals.mutable_data(), d_vals, kk * sizeof(float));
  call.download(ids.mutable_data(), d_ids, kk * sizeof(long long));
  return std::make_tuple(vals, ids);
}

void py_topk_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n, int k,
                    std::uint64_t stream) {
  if (n <= 0) throw std::invalid_argument("topk of empty input");
  if (k <= 0 || k > n) throw std::invalid_argument("k must be within [1, n]");
  long long* d_idxs = device_ptr<long long>(idxs);
  float* d_vals = device_ptr<float>(vals);
  const float* d_x = device_ptr<const float>(x);
  topk_launch(d_x, d_vals, d_idxs, n, k, as_stream(stream));
}

std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topp_cpu(const ArrF32& probs, double p) {
  const float pf = checked_p(p);
  require_1d(probs, "topp expects 1-D input");
  auto result = topp_cpu(view_of(probs), pf);
  const std::int64_t m = static_cast<std::int64_t>(result.first.size());
  py::array_t<std::int64_t> ids = array_from_vec_i64(result.second);
  py::array_t<float> vals = array_from_vec_f32(result.first, {m});
  return std::make_tuple(vals, ids);
}

std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topp(const ArrF32& probs, double p) {
  const float pf = checked_p(p);
  require_1d(probs, "topp expects 1-D input");
  const int n = length_of(probs);
  if (n == 0) return std::make_tuple(new_array_f32({0}), new_array_i64(0));
  const std::size_t nn = static_cast<std::size_t>(n);
  StagedCall call("topp kernels");
  const float* d_x = call.input<float>(probs.data(), nn * sizeof(float));
  float* d_vals = call.output<float>(nn * sizeof(float));
  long long* d_ids = call.output<long long>(nn * sizeof(long long));
  int* d_count = call.output<int>(sizeof(int));
  call.upload();
  topp_select_launch(d_x, d_vals, d_ids, n, pf, d_count, nullptr);
  call.sync();
  int m = 0;
  call.download(&m, d_count, sizeof(int));
  py::array_t<float> vals = new_array_f32({static_cast<std::int64_t>(m)});
  py::array_t<std::int64_t> ids = new_array_i64(m);
  if (m > 0) {
    call.download(vals.mutable_data(), d_vals, static_cast<std::size_t>(m) * sizeof(float));
    call.download(ids.mutable_data(), d_ids, static_cast<std::size_t>(m) * sizeof(long long));
  }
  return std::make_tuple(vals, ids);
}

void py_topp_select_launch(const py::int_& x, const py::int_& vals, const py::int_& idxs, int n,
                           double p, const py::int_& count, std::uint64_t stream) {
  if (n <= 0) throw std::invalid_argument("topp of empty input");
  const float pf = checked_p(p);
  int* d_count = device_ptr<int>(count);
  long long* d_idxs = device_ptr<long long>(idxs);
  float* d_vals = device_ptr<float>(vals);
  const float* d_x = device_ptr<const float>(x);
  topp_select_launch(d_x, d_vals, d_idxs, n, pf, d_count, as_stream(stream));
}

}  // namespace tarnwick
