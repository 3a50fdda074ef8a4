#include "bindings/attention/attention.h"

#include "bindings/common/host_views.h"
#include "bindings/common/staging.h"
#include "kernels/attention/attention.h"
#include "kernels/attention/attention_cpu.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnwick {

bool outside_int32(py::handle src) {
  try {
    py::array a = py::array::ensure(src);
    if (!a || a.size() == 0) return false;
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'f') return false;
    const double lo = std::trunc(a.attr("min")().cast<double>());
    const double hi = std::trunc(a.attr("max")().cast<double>());
    return !(lo >= -2147483648.0 && hi <= 2147483647.0);
  } catch (const py::error_already_set&) {
    return false;  // not a numeric array: the int32 conversion reports it
  }
}

void require_in_place(const CacheArg& cache, const char* name) {
  if (!cache.callers) {
    throw std::invalid_argument(std::string(name) +
                                " must be a writeable C-contiguous float32 array (it is updated in place)");
  }
  require_writeable(cache.arr);
}

namespace {

using i64 = std::int64_t;

constexpr char kLensRows[] = "lens entries must be within [0, cache rows]";
constexpr char kLensPaged[] = "lens entries must be within [0, table width * page]";
constexpr char kLensAppend[] = "lens entries must be within [0, cache rows)";
constexpr char kLensAppendPaged[] = "lens entries must be within [0, table width * page)";
constexpr char kTableIds[] = "block table entries must be valid pool block ids";

void attention_mismatch() { throw std::invalid_argument("attention operand size mismatch"); }
void append_mismatch() { throw std::invalid_argument("kv append operand size mismatch"); }

std::size_t f32_bytes(i64 n) { return static_cast<std::size_t>(n) * sizeof(float); }
std::size_t i32_bytes(i64 n) { return static_cast<std::size_t>(n) * sizeof(std::int32_t); }

std::vector<int> vec_from_array_i32(const ArrI32& a) {
  const i64 n = element_count(a);
  std::vector<int> v(static_cast<std::size_t>(n));
  if (n > 0) std::memcpy(v.data(), a.data(), i32_bytes(n));
  return v;
}

// `lens` of the decode array forms: None, or an int32 array of exactly `batch` entries.
// Entries beyond the 32-bit range are refused before the cast could wrap them into range.
std::optional<ArrI32> lens_array(const py::object& lens, int batch, const char* range_message) {
  if (lens.is_none()) return std::nullopt;
  const bool wide = outside_int32(lens);
  ArrI32 arr(lens);
  if (element_count(arr) != batch) throw std::invalid_argument("lens must have batch entries");
  if (wide) throw std::invalid_argument(range_message);
  return arr;
}

void check_range(const ArrI32& a, i64 count, i64 lo, i64 hi_exclusive, const char* message) {
  const std::int32_t* p = a.data();
  for (i64 i = 0; i < count; ++i) {
    if (p[i] < lo || p[i] >= hi_exclusive) throw std::invalid_argument(message);
  }
}

template <typename T>
T* dptr(const py::int_& p) { return device_ptr<T>(p); }

}  // namespace

// ---- decode over a contiguous cache

py::array_t<float> py_attention_decode_cpu(const ArrF32& q, const ArrF32& k, const ArrF32& v,
                                           const py::object& lens, int batch, int hq, int hkv,
                                           int t_seq, int dim) {
  const i64 nq = i64{batch} * hq * dim, nkv = i64{batch} * hkv * t_seq * dim;
  if (element_count(q) != nq || element_count(k) != nkv || element_count(v) != nkv) attention_mismatch();
  const std::optional<ArrI32> la = lens_array(lens, batch, kLensRows);
  std::vector<int> lv;
  if (la) lv = vec_from_array_i32(*la);
  const std::vector<float> out = attention_decode_cpu(view_of(q), view_of(k), view_of(v), la ? &lv : nullptr,
                                                      batch, hq, hkv, t_seq, dim);
  return array_from_vec_f32(out, {batch, hq, dim});
}

py::array_t<float> py_attention_decode(const ArrF32& q, const ArrF32& k, const ArrF32& v,
                                       const py::object& lens, int batch, int hq, int hkv,
                                       int t_seq, int dim) {
  const i64 nq = i64{batch} * hq * dim, nkv = i64{batch} * hkv * t_seq * dim;
  if (element_count(q) != nq || element_count(k) != nkv || element_count(v) != nkv) attention_mismatch();
  const std::optional<ArrI32> la = lens_array(lens, batch, kLensRows);
  if (la) check_range(*la, batch, 0, i64{t_seq} + 1, kLensRows);
  py::array_t<float> result = new_array_f32({batch, hq, dim});
  if (nq == 0) return result;
  StagedCall call("attention decode kernel");
  const float* dq = call.input<float>(q.data(), f32_bytes(nq));
  const float* dk = call.input<float>(k.data(), f32_bytes(nkv));
  const float* dv = call.input<float>(v.data(), f32_bytes(nkv));
  const int* dl = call.input<int>(la ? la->data() : nullptr, la ? i32_bytes(batch) : 0);
  float* dout = call.output<float>(f32_bytes(nq));
  call.upload();
  attention_decode_launch(dq, dk, dv, dl, dout, batch, hq, hkv, t_seq, dim, nullptr);
  call.finish(result, dout, f32_bytes(nq));
  return result;
}

template <typename T, typename Launch>
static void decode_launch_form(Launch launch, const py::int_& q, const py::int_& k,
                               const py::int_& v, const py::object& lens, const py::int_& out,
                               int batch, int hq, int hkv, int t_seq, int dim, std::uint64_t stream) {
  const int* l = device_ptr_or_null<const int>(lens);
  T* o = dptr<T>(out);
  const T* vp = dptr<const T>(v);
  const T* kp = dptr<const T>(k);
  const T* qp = dptr<const T>(q);
  launch(qp, kp, vp, l, o, batch, hq, hkv, t_seq, dim, as_stream(stream));
}

void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v,
                                const py::object& lens, const py::int_& out, int batch, int hq,
                                int hkv, int t_seq, int dim, std::uint64_t stream) {
  decode_launch_form<float>(attention_decode_launch, q, k, v, lens, out, batch, hq, hkv, t_seq, dim, stream);
}
void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v,
                                     const py::object& lens, const py::int_& out, int batch, int hq,
                                     int hkv, int t_seq, int dim, std::uint64_t stream) {
  decode_launch_form<__nv_bfloat16>(attention_decode_launch_bf16, q, k, v, lens, out, batch, hq, hkv,
                                    t_seq, dim, stream);
}
void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v,
                                     const py::object& lens, const py::int_& out, int batch, int hq,
                                     int hkv, int t_seq, int dim, std::uint64_t stream) {
  decode_launch_form<__half>(attention_decode_launch_fp16, q, k, v, lens, out, batch, hq, hkv, t_seq,
                             dim, stream);
}

// ---- paged decode

py::array_t<float> py_attention_decode_paged_cpu(const ArrF32& q, const ArrF32& k_pool,
                                                 const ArrF32& v_pool, const IndexArg& table,
                                                 const py::object& lens, int batch, int hq, int hkv,
                                                 int page, int tbl_width, int num_blocks, int dim) {
  const std::optional<ArrI32> la = lens_array(lens, batch, kLensPaged);
  if (table.wide) throw std::invalid_argument(kTableIds);
  std::vector<int> lv;
  if (la) lv = vec_from_array_i32(*la);
  const std::vector<float> out = attention_decode_paged_cpu(
      view_of(q), view_of(k_pool), view_of(v_pool), view_of(table.arr), la ? &lv : nullptr, batch, hq, hkv, page, tbl_width,
      num_blocks, dim);
  return array_from_vec_f32(out, {batch, hq, dim});
}

py::array_t<float> py_attention_decode_paged(const ArrF32& q, const ArrF32& k_pool,
                                             const ArrF32& v_pool, const IndexArg& table,
                                             const py::object& lens, int batch, int hq, int hkv,
                                             int page, int tbl_width, int num_blocks, int dim) {
  const i64 nq = i64{batch} * hq * dim, npool = i64{num_blocks} * hkv * page * dim;
  const i64 ntable = i64{batch} * tbl_width;
  if (element_count(q) != nq || element_count(k_pool) != npool ||
      element_count(v_pool) != element_count(k_pool) || element_count(table.arr) != ntable) {
    attention_mismatch();
  }
  const std::optional<ArrI32> la = lens_array(lens, batch, kLensPaged);
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  if (table.wide) throw std::invalid_argument(kTableIds);
  check_range(table.arr, ntable, 0, num_blocks, kTableIds);
  if (la) check_range(*la, batch, 0, i64{page} * tbl_width + 1, kLensPaged);
  py::array_t<float> result = new_array_f32({batch, hq, dim});
  if (nq == 0) return result;
  StagedCall call("attention decode paged kernel");
  const float* dq = call.input<float>(q.data(), f32_bytes(nq));
  const float* dk = call.input<float>(k_pool.data(), f32_bytes(npool));
  const float* dv = call.input<float>(v_pool.data(), f32_bytes(npool));
  const int* dt = call.input<int>(table.arr.data(), i32_bytes(ntable));
  const int* dl = call.input<int>(la ? la->data() : nullptr, la ? i32_bytes(batch) : 0);
  float* dout = call.output<float>(f32_bytes(nq));
  call.upload();
  attention_decode_paged_launch(dq, dk, dv, dt, dl, dout, batch, hq, hkv, page, tbl_width, dim, nullptr);
  call.finish(result, dout, f32_bytes(nq));
  return result;
}

template <typename T, typename Launch>
static void paged_launch_form(Launch launch, const py::int_& q, const py::int_& k_pool,
                              const py::int_& v_pool, const py::int_& table,
                              const py::object& lens, const py::int_& out, int batch, int hq,
                              int hkv, int page, int tbl_width, int dim, std::uint64_t stream) {
  const int* l = device_ptr_or_null<const int>(lens);
  T* o = dptr<T>(out);
  const int* t = dptr<const int>(table);
  const T* vp = dptr<const T>(v_pool);
  const T* kp = dptr<const T>(k_pool);
  const T* qp = dptr<const T>(q);
  launch(qp, kp, vp, t, l, o, batch, hq, hkv, page, tbl_width, dim, as_stream(stream));
}

void py_attention_decode_paged_launch(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool,
                                      const py::int_& table, const py::object& lens, const py::int_& out,
                                      int batch, int hq, int hkv, int page, int tbl_width, int dim,
                                      std::uint64_t stream) {
  paged_launch_form<float>(attention_decode_paged_launch, q, k_pool, v_pool, table, lens, out, batch,
                           hq, hkv, page, tbl_width, dim, stream);
}
void py_attention_decode_paged_launch_bf16(const py::int_& q, const py::int_& k_pool,
                                           const py::int_& v_pool, const py::int_& table,
                                           const py::object& lens, const py::int_& out, int batch,
                                           int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream) {
  paged_launch_form<__nv_bfloat16>(attention_decode_paged_launch_bf16, q, k_pool, v_pool, table, lens,
                                   out, batch, hq, hkv, page, tbl_width, dim, stream);
}
void py_attention_decode_paged_launch_fp16(const py::int_& q, const py::int_& k_pool,
                                           const py::int_& v_pool, const py::int_& table,
                                           const py::object& lens, const py::int_& out, int batch,
                                           int hq, int hkv, int page, int tbl_width, int dim,
                                           std::uint64_t stream) {
  paged_launch_form<__half>(attention_decode_paged_launch_fp16, q, k_pool, v_pool, table, lens, out,
                            batch, hq, hkv, page, tbl_width, dim, stream);
}

// ---- KV append

namespace {

// Copies the updated host vectors back over the caller's arrays, keys first.
void write_back(const std::vector<float>& kv, const CacheArg& k, const std::vector<float>& vv,
                const CacheArg& v) {
  ArrF32 ka = k.arr, va = v.arr;
  require_writeable(ka);
  if (!kv.empty()) std::memcpy(ka.mutable_data(), kv.data(), f32_bytes(static_cast<i64>(kv.size())));
  require_writeable(va);
  if (!vv.empty()) std::memcpy(va.mutable_data(), vv.data(), f32_bytes(static_cast<i64>(vv.size())));
}

// A device copy of a whole cache, uploaded with the inputs and written by the kernel.
float* updated(StagedCall& call, const CacheArg& cache, i64 n) {
  return const_cast<float*>(call.input<float>(cache.arr.data(), f32_bytes(n)));
}

void copy_back(StagedCall& call, const CacheArg& cache, const float* device, i64 n) {
  ArrF32 a = cache.arr;
  require_writeable(a);
  if (n > 0) call.download(a.mutable_data(), device, f32_bytes(n));
}

}  // namespace

void py_kv_append_cpu(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& lens,
                      const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv, int dim,
                      int t_rows) {
  require_in_place(k_cache, "k_cache");
  require_in_place(v_cache, "v_cache");
  if (lens.wide) throw std::invalid_argument(kLensAppend);
  const std::vector<int> lv = vec_from_array_i32(lens.arr);
  std::vector<float> kc = vec_from_array_f32(k_cache.arr), vc = vec_from_array_f32(v_cache.arr);
  const std::vector<float> vn = vec_from_array_f32(v_new);
  const std::vector<float> kn = vec_from_array_f32(k_new);
  kv_append_cpu(kn, vn, lv, kc, vc, batch, hkv, dim, t_rows);
  write_back(kc, k_cache, vc, v_cache);
}

void py_kv_append(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& lens,
                  const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv, int dim,
                  int t_rows) {
  require_in_place(k_cache, "k_cache");
  require_in_place(v_cache, "v_cache");
  const i64 nnew = i64{batch} * hkv * dim, ncache = nnew * t_rows;
  if (element_count(k_new) != nnew || element_count(v_new) != element_count(k_new) ||
      element_count(lens.arr) != batch || element_count(k_cache.arr) != ncache ||
      element_count(v_cache.arr) != element_count(k_cache.arr)) {
    append_mismatch();
  }
  if (lens.wide) throw std::invalid_argument(kLensAppend);
  check_range(lens.arr, batch, 0, t_rows, kLensAppend);
  StagedCall call("kv append kernel");
  const float* dkn = call.input<float>(k_new.data(), f32_bytes(nnew));
  const float* dvn = call.input<float>(v_new.data(), f32_bytes(nnew));
  const int* dl = call.input<int>(lens.arr.data(), i32_bytes(batch));
  float* dk = updated(call, k_cache, ncache);
  float* dv = updated(call, v_cache, ncache);
  call.upload();
  kv_append_launch(dkn, dvn, dl, dk, dv, batch, hkv, dim, t_rows, nullptr);
  copy_back(call, k_cache, dk, ncache);
  copy_back(call, v_cache, dv, ncache);
  call.sync();
}

void py_kv_append_paged_cpu(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& table,
                            const IndexArg& lens, const CacheArg& k_pool, const CacheArg& v_pool,
                            int batch, int hkv, int dim, int page, int tbl_width, int num_blocks) {
  require_in_place(k_pool, "k_pool");
  require_in_place(v_pool, "v_pool");
  if (lens.wide) throw std::invalid_argument(kLensAppendPaged);
  if (table.wide) throw std::invalid_argument(kTableIds);
  const std::vector<int> lv = vec_from_array_i32(lens.arr);
  const std::vector<int> tv = vec_from_array_i32(table.arr);
  std::vector<float> kp = vec_from_array_f32(k_pool.arr), vp = vec_from_array_f32(v_pool.arr);
  const std::vector<float> vn = vec_from_array_f32(v_new);
  const std::vector<float> kn = vec_from_array_f32(k_new);
  kv_append_paged_cpu(kn, vn, tv, lv, kp, vp, batch, hkv, dim, page, tbl_width, num_blocks);
  write_back(kp, k_pool, vp, v_pool);
}

void py_kv_append_paged(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& table,
                        const IndexArg& lens, const CacheArg& k_pool, const CacheArg& v_pool,
                        int batch, int hkv, int dim, int page, int tbl_width, int num_blocks) {
  require_in_place(k_pool, "k_pool");
  require_in_place(v_pool, "v_pool");
  const i64 nnew = i64{batch} * hkv * dim, npool = i64{hkv} * num_blocks * page * dim;
  const i64 ntable = i64{batch} * tbl_width;
  if (element_count(k_new) != nnew || element_count(v_new) != element_count(k_new) ||
      element_count(table.arr) != ntable || element_count(lens.arr) != batch ||
      element_count(k_pool.arr) != npool || element_count(v_pool.arr) != element_count(k_pool.arr)) {
    append_mismatch();
  }
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const i64 cap = i64{tbl_width} * page;
  if (cap > (i64{1} << 30)) throw std::invalid_argument("table capacity too large");
  if (lens.wide) throw std::invalid_argument(kLensAppendPaged);
  if (table.wide) throw std::invalid_argument(kTableIds);
  const std::int32_t* l = lens.arr.data();
  const std::int32_t* t = table.arr.data();
  for (int b = 0; b < batch; ++b) {
    if (l[b] < 0 || l[b] >= cap) throw std::invalid_argument(kLensAppendPaged);
    const std::int32_t blk = t[i64{b} * tbl_width + l[b] / page];
    if (blk < 0 || blk >= num_blocks) throw std::invalid_argument(kTableIds);
  }
  StagedCall call("kv append paged kernel");
  const float* dkn = call.input<float>(k_new.data(), f32_bytes(nnew));
  const float* dvn = call.input<float>(v_new.data(), f32_bytes(nnew));
  const int* dt = call.input<int>(table.arr.data(), i32_bytes(ntable));
  const int* dl = call.input<int>(lens.arr.data(), i32_bytes(batch));
  float* dk = updated(call, k_pool, npool);
  float* dv = updated(call, v_pool, npool);
  call.upload();
  kv_append_paged_launch(dkn, dvn, dt, dl, dk, dv, batch, hkv, dim, page, tbl_width, nullptr);
  copy_back(call, k_pool, dk, npool);
  copy_back(call, v_pool, dv, npool);
  call.sync();
}

// ---- prefill

py::array_t<float> py_attention_prefill_cpu(const ArrF32& q, const ArrF32& k, const ArrF32& v,
                                            int batch, int hq, int hkv, int seq, int dim,
                                            bool causal) {
  const i64 nq = i64{batch} * hq * seq * dim, nkv = i64{batch} * hkv * seq * dim;
  if (element_count(q) != nq || element_count(k) != nkv || element_count(v) != nkv) attention_mismatch();
  const std::vector<float> out =
      attention_prefill_cpu(view_of(q), view_of(k), view_of(v), batch, hq, hkv, seq, dim, causal);
  return array_from_vec_f32(out, {batch, hq, seq, dim});
}

py::array_t<float> py_attention_prefill(const ArrF32& q, const ArrF32& k, const ArrF32& v,
                                        int batch, int hq, int hkv, int seq, int dim, bool causal) {
  const i64 nq = i64{batch} * hq * seq * dim, nkv = i64{batch} * hkv * seq * dim;
  if (element_count(q) != nq || element_count(k) != nkv || element_count(v) != nkv) attention_mismatch();
  py::array_t<float> result = new_array_f32({batch, hq, seq, dim});
  if (nq == 0) return result;
  StagedCall call("attention prefill kernel");
  const float* dq = call.input<float>(q.data(), f32_bytes(nq));
  const float* dk = call.input<float>(k.data(), f32_bytes(nkv));
  const float* dv = call.input<float>(v.data(), f32_bytes(nkv));
  float* dout = call.output<float>(f32_bytes(nq));
  call.upload();
  attention_prefill_launch(dq, dk, dv, dout, batch, hq, hkv, seq, dim, causal, nullptr);
  call.finish(result, dout, f32_bytes(nq));
  return result;
}

}  // namespace tarnwick
