// Python bodies of decode, paged decode, prefill and KV append: CPU reference, staged and
// launch forms (the KV append and prefill launch forms are generated from their launchers).
#pragma once

#include "bindings/attention/args.h"
#include "bindings/common/common.h"
#include "bindings/common/launch_form.h"
#include "kernels/attention/attention.h"

namespace tarnwick {

py::array_t<float> py_attention_decode_cpu(const ArrF32& q, const ArrF32& k, const ArrF32& v, const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim);
py::array_t<float> py_attention_decode(const ArrF32& q, const ArrF32& k, const ArrF32& v, const py::object& lens, int batch, int hq, int hkv, int t_seq, int dim);
void py_attention_decode_launch(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim, std::uint64_t stream);
void py_attention_decode_launch_bf16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim, std::uint64_t stream);
void py_attention_decode_launch_fp16(const py::int_& q, const py::int_& k, const py::int_& v, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int t_seq, int dim, std::uint64_t stream);

py::array_t<float> py_attention_decode_paged_cpu(const ArrF32& q, const ArrF32& k_pool, const ArrF32& v_pool, const IndexArg& table, const py::object& lens, int batch, int hq, int hkv, int page, int tbl_width, int num_blocks, int dim);
py::array_t<float> py_attention_decode_paged(const ArrF32& q, const ArrF32& k_pool, const ArrF32& v_pool, const IndexArg& table, const py::object& lens, int batch, int hq, int hkv, int page, int tbl_width, int num_blocks, int dim);
void py_attention_decode_paged_launch(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool, const py::int_& table, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int page, int tbl_width, int dim, std::uint64_t stream);
void py_attention_decode_paged_launch_bf16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool, const py::int_& table, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int page, int tbl_width, int dim, std::uint64_t stream);
void py_attention_decode_paged_launch_fp16(const py::int_& q, const py::int_& k_pool, const py::int_& v_pool, const py::int_& table, const py::object& lens, const py::int_& out, int batch, int hq, int hkv, int page, int tbl_width, int dim, std::uint64_t stream);

void py_kv_append_paged_cpu(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& table, const IndexArg& lens, const CacheArg& k_pool, const CacheArg& v_pool, int batch, int hkv, int dim, int page, int tbl_width, int num_blocks);
void py_kv_append_paged(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& table, const IndexArg& lens, const CacheArg& k_pool, const CacheArg& v_pool, int batch, int hkv, int dim, int page, int tbl_width, int num_blocks);
inline constexpr auto& py_kv_append_paged_launch = LaunchForm<kv_append_paged_launch>::call;
inline constexpr auto& py_kv_append_paged_launch_bf16 = LaunchForm<kv_append_paged_launch_bf16>::call;
inline constexpr auto& py_kv_append_paged_launch_fp16 = LaunchForm<kv_append_paged_launch_fp16>::call;

void py_kv_append_cpu(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& lens, const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv, int dim, int t_rows);
void py_kv_append(const ArrF32& k_new, const ArrF32& v_new, const IndexArg& lens, const CacheArg& k_cache, const CacheArg& v_cache, int batch, int hkv, int dim, int t_rows);
inline constexpr auto& py_kv_append_launch = LaunchForm<kv_append_launch>::call;
inline constexpr auto& py_kv_append_launch_bf16 = LaunchForm<kv_append_launch_bf16>::call;
inline constexpr auto& py_kv_append_launch_fp16 = LaunchForm<kv_append_launch_fp16>::call;

py::array_t<float> py_attention_prefill_cpu(const ArrF32& q, const ArrF32& k, const ArrF32& v, int batch, int hq, int hkv, int seq, int dim, bool causal);
py::array_t<float> py_attention_prefill(const ArrF32& q, const ArrF32& k, const ArrF32& v, int batch, int hq, int hkv, int seq, int dim, bool causal);
inline constexpr auto& py_attention_prefill_launch = LaunchForm<attention_prefill_launch>::call;
inline constexpr auto& py_attention_prefill_launch_bf16 = LaunchForm<attention_prefill_launch_bf16>::call;
inline constexpr auto& py_attention_prefill_launch_fp16 = LaunchForm<attention_prefill_launch_fp16>::call;

}  // namespace tarnwick
