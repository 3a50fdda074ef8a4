#include "bindings/select/selection.h"

#include "bindings/select/sampling_checks.h"
#include "bindings/common/staging.h"
#include "kernels/select/argmax.h"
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

// The test of check_unit, plus a p that rounds to 0 in single precision: the launcher
// and the reference need p > 0 after rounding.
float checked_p(double p) {
  check_unit("p", p);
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
  return static_cast<long long>(argmax_cpu(vec_from_array_f32(x)));
}

long long py_argmax(const ArrF32& x) {
  require_1d(x, "argmax expects 1-D input");
  const int n = length_of(x);
  if (n == 0) throw std::invalid_argument("argmax of empty input");
  const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
  DeviceBuffer d_x(bytes);
  DeviceBuffer d_out(sizeof(int));
  copy_h2d(d_x.get(), x.data(), bytes);
  argmax_launch(d_x.as<const float>(), n, d_out.as<int>(), nullptr);
  check_sync("argmax kernel");
  int index = 0;
  copy_d2h(&index, d_out.get(), sizeof(int));
  return index;
}

void py_argmax_launch(const py::int_& x, const py::int_& out, int n, std::uint64_t stream) {
  int* d_out = device_ptr<int>(out);
  const float* d_x = device_ptr<const float>(x);
  argmax_launch(d_x, n, d_out, as_stream(stream));
}

py::array_t<std::int64_t> py_argmax_batched_cpu(const ArrF32& x, int rows, int n) {
  check_argmax_batched(x, rows, n);
  return array_from_vec_i64(argmax_batched_cpu(vec_from_array_f32(x), rows, n));
}

py::array_t<std::int64_t> py_argmax_batched(const ArrF32& x, int rows, int n) {
  check_argmax_batched(x, rows, n);
  const std::size_t in_bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) * sizeof(float);
  const std::size_t out_bytes = static_cast<std::size_t>(rows) * sizeof(long long);
  DeviceBuffer d_x(rows > 0 ? in_bytes : 0);
  DeviceBuffer d_out(out_bytes);
  if (rows > 0) copy_h2d(d_x.get(), x.data(), in_bytes);
  argmax_batched_launch(d_x.as<const float>(), rows, n, d_out.as<long long>(), nullptr);
  std::vector<long long> host(static_cast<std::size_t>(rows), 0);
  if (rows > 0) copy_d2h(host.data(), d_out.get(), out_bytes);
  check_sync("argmax batched kernel");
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
  auto result = topk_cpu(vec_from_array_f32(x), k);
  py::array_t<std::int64_t> ids = array_from_vec_i64(result.second);
  py::array_t<float> vals = array_from_vec_f32(result.first, {static_cast<std::int64_t>(k)});
  return std::make_tuple(vals, ids);
}

std::tuple<py::array_t<float>, py::array_t<std::int64_t>> py_topk(const ArrF32& x, int k) {
  check_topk_args(x, k);
  const int n = length_of(x);
  py::array_t<float> vals = new_array_f32({static_cast<std::int64_t>(k)});
  py::array_t<std::int64_t> ids = new_array_i64(k);
  if (k == 0) return std::make_tuple(vals, ids);
  const std::size_t kk = static_cast<std::size_t>(k);
  DeviceBuffer d_x(static_cast<std::size_t>(n) * sizeof(float));
  DeviceBuffer d_vals(kk * sizeof(float));
  DeviceBuffer d_ids(kk * sizeof(long long));
  copy_h2d(d_x.get(), x.data(), static_cast<std::size_t>(n) * sizeof(float));
  topk_launch(d_x.as<const float>(), d_vals.as<float>(), d_ids.as<long long>(), n, k, nullptr);
  check_sync("topk kernel");
  copy_d2h(vals.mutable_data(), d_vals.get(), kk * sizeof(float));
  copy_d2h(ids.mutable_data(), d_ids.get(), kk * sizeof(long long));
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
  auto result = topp_cpu(vec_from_array_f32(probs), pf);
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
  DeviceBuffer d_x(nn * sizeof(float));
  DeviceBuffer d_vals(nn * sizeof(float));
  DeviceBuffer d_ids(nn * sizeof(long long));
  DeviceBuffer d_count(sizeof(int));
  copy_h2d(d_x.get(), probs.data(), nn * sizeof(float));
  topp_select_launch(d_x.as<const float>(), d_vals.as<float>(), d_ids.as<long long>(), n, pf,
                     d_count.as<int>(), nullptr);
  check_sync("topp kernels");
  int m = 0;
  copy_d2h(&m, d_count.get(), sizeof(int));
  py::array_t<float> vals = new_array_f32({static_cast<std::int64_t>(m)});
  py::array_t<std::int64_t> ids = new_array_i64(m);
  if (m > 0) {
    copy_d2h(vals.mutable_data(), d_vals.get(), static_cast<std::size_t>(m) * sizeof(float));
    copy_d2h(ids.mutable_data(), d_ids.get(), static_cast<std::size_t>(m) * sizeof(long long));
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
