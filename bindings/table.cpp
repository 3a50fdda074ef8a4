// The module's whole Python API, one registration per function, in the order of the
// public table. Argument names, types and defaults here are what callers see in every
// signature.
#include "bindings/table.h"

#include "bindings/attention/attention.h"
#include "bindings/dense/elementwise.h"
#include "bindings/dense/norms.h"
#include "bindings/dense/rope.h"
#include "bindings/frame/axpy.h"
#include "bindings/quant/quant.h"
#include "bindings/select/dry.h"
#include "bindings/select/penalties.h"
#include "bindings/select/samplers.h"
#include "bindings/select/samplers_batched.h"
#include "bindings/select/selection.h"

namespace tarnwick {

void bind_functions(py::module_& m) {
  m.def("cuda_available", &py_cuda_available, "True if a CUDA device context can be created.");
  m.def("axpy_cpu", &py_axpy_cpu, py::arg("x"), py::arg("a"), py::arg("b"));
  m.def("axpy", &py_axpy, py::arg("x"), py::arg("a"), py::arg("b"));
  m.def("silu_cpu", &py_silu_cpu, py::arg("x"));
  m.def("silu", &py_silu, py::arg("x"));
  m.def("gelu_cpu", &py_gelu_cpu, py::arg("x"));
  m.def("gelu", &py_gelu, py::arg("x"));
  m.def("gelu_tanh_cpu", &py_gelu_tanh_cpu, py::arg("x"));
  m.def("gelu_tanh", &py_gelu_tanh, py::arg("x"));
  m.def("relu_cpu", &py_relu_cpu, py::arg("x"));
  m.def("relu", &py_relu, py::arg("x"));
  m.def("tanh_cpu", &py_tanh_cpu, py::arg("x"));
  m.def("tanh", &py_tanh, py::arg("x"));
  m.def("sigmoid_cpu", &py_sigmoid_cpu, py::arg("x"));
  m.def("sigmoid", &py_sigmoid, py::arg("x"));
  m.def("temperature_cpu", &py_temperature_cpu, py::arg("x"), py::arg("t"));
  m.def("temperature", &py_temperature, py::arg("x"), py::arg("t"));
  m.def("add_cpu", &py_add_cpu, py::arg("a"), py::arg("b"));
  m.def("add", &py_add, py::arg("a"), py::arg("b"));
  m.def("mul_cpu", &py_mul_cpu, py::arg("a"), py::arg("b"));
  m.def("mul", &py_mul, py::arg("a"), py::arg("b"));
  m.def("swiglu_cpu", &py_swiglu_cpu, py::arg("gate"), py::arg("up"));
  m.def("swiglu", &py_swiglu, py::arg("gate"), py::arg("up"));
  m.def("axpy_launch", &py_axpy_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("a"), py::arg("b"), py::arg("stream") = 0);
  m.def("silu_launch", &py_silu_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("gelu_launch", &py_gelu_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("gelu_tanh_launch", &py_gelu_tanh_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("relu_launch", &py_relu_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("tanh_launch", &py_tanh_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("sigmoid_launch", &py_sigmoid_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("temperature_launch", &py_temperature_launch, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("t"), py::arg("stream") = 0);
  m.def("add_launch", &py_add_launch, py::arg("a"), py::arg("b"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("mul_launch", &py_mul_launch, py::arg("a"), py::arg("b"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("swiglu_launch", &py_swiglu_launch, py::arg("gate"), py::arg("up"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("silu_launch_bf16", &py_silu_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("gelu_launch_bf16", &py_gelu_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("gelu_tanh_launch_bf16", &py_gelu_tanh_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("relu_launch_bf16", &py_relu_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("tanh_launch_bf16", &py_tanh_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("sigmoid_launch_bf16", &py_sigmoid_launch_bf16, py::arg("in"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("add_launch_bf16", &py_add_launch_bf16, py::arg("a"), py::arg("b"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("mul_launch_bf16", &py_mul_launch_bf16, py::arg("a"), py::arg("b"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("swiglu_launch_bf16", &py_swiglu_launch_bf16, py::arg("gate"), py::arg("up"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("rmsnorm_launch_bf16", &py_rmsnorm_launch_bf16, py::arg("x"), py::arg("weight"), py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"), py::arg("stream") = 0);
  m.def("layernorm_launch_bf16", &py_layernorm_launch_bf16, py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"), py::arg("stream") = 0);
  m.def("softmax_launch_bf16", &py_softmax_launch_bf16, py::arg("in"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("stream") = 0);
  m.def("rope_launch_bf16", &py_rope_launch_bf16, py::arg("in"), py::arg("out"), py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"), py::arg("stream") = 0);
  m.def("rope_neox_launch_bf16", &py_rope_neox_launch_bf16, py::arg("in"), py::arg("out"), py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"), py::arg("stream") = 0);
  m.def("rmsnorm_cpu", &py_rmsnorm_cpu, py::arg("x"), py::arg("weight"), py::arg("residual") = py::none(), py::arg("eps") = 1e-6f);
  m.def("rmsnorm", &py_rmsnorm, py::arg("x"), py::arg("weight"), py::arg("residual") = py::none(), py::arg("eps") = 1e-6f);
  m.def("rmsnorm_launch", &py_rmsnorm_launch, py::arg("x"), py::arg("weight"), py::arg("residual"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"), py::arg("stream") = 0);
  m.def("layernorm_cpu", &py_layernorm_cpu, py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("eps") = 1e-6f);
  m.def("layernorm", &py_layernorm, py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("eps") = 1e-6f);
  m.def("layernorm_launch", &py_layernorm_launch, py::arg("x"), py::arg("weight"), py::arg("bias"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("eps"), py::arg("stream") = 0);
  m.def("softmax_cpu", &py_softmax_cpu, py::arg("x"));
  m.def("softmax", &py_softmax, py::arg("x"));
  m.def("softmax_launch", &py_softmax_launch, py::arg("in"), py::arg("out"), py::arg("rows"), py::arg("cols"), py::arg("stream") = 0);
  m.def("rope_cpu", &py_rope_cpu, py::arg("neox"), py::arg("q"), py::arg("k"), py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
  m.def("rope", &py_rope, py::arg("neox"), py::arg("q"), py::arg("k"), py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
  m.def("rope_launch", &py_rope_launch, py::arg("neox"), py::arg("in"), py::arg("out"), py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"), py::arg("stream") = 0);
  m.def("argmax_cpu", &py_argmax_cpu, py::arg("x"));
  m.def("argmax", &py_argmax, py::arg("x"));
  m.def("argmax_batched_cpu", &py_argmax_batched_cpu, py::arg("x"), py::arg("rows"), py::arg("n"));
  m.def("argmax_batched", &py_argmax_batched, py::arg("x"), py::arg("rows"), py::arg("n"));
  m.def("argmax_batched_launch", &py_argmax_batched_launch, py::arg("x"), py::arg("rows"), py::arg("n"), py::arg("out"), py::arg("stream") = 0);
  m.def("topk_cpu", &py_topk_cpu, py::arg("x"), py::arg("k"));
  m.def("topk", &py_topk, py::arg("x"), py::arg("k"));
  m.def("topp_cpu", &py_topp_cpu, py::arg("probs"), py::arg("p"));
  m.def("topp", &py_topp, py::arg("probs"), py::arg("p"));
  m.def("topk_launch", &py_topk_launch, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"), py::arg("k"), py::arg("stream") = 0);
  m.def("topp_select_launch", &py_topp_select_launch, py::arg("x"), py::arg("vals"), py::arg("idxs"), py::arg("n"), py::arg("p"), py::arg("count"), py::arg("stream") = 0);
  m.def("argmax_launch", &py_argmax_launch, py::arg("x"), py::arg("out"), py::arg("n"), py::arg("stream") = 0);
  m.def("repetition_penalty_cpu", &py_repetition_penalty_cpu, py::arg("logits"), py::arg("token_ids"), py::arg("penalty"));
  m.def("repetition_penalty", &py_repetition_penalty, py::arg("logits"), py::arg("token_ids"), py::arg("penalty"));
  m.def("repetition_penalty_launch", &py_repetition_penalty_launch, py::arg("logits"), py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"), py::arg("penalty"), py::arg("stream") = 0);
  m.def("logit_penalties_cpu", &py_logit_penalties_cpu, py::arg("logits"), py::arg("token_ids"), py::arg("repetition"), py::arg("presence"), py::arg("frequency"));
  m.def("logit_penalties", &py_logit_penalties, py::arg("logits"), py::arg("token_ids"), py::arg("repetition"), py::arg("presence"), py::arg("frequency"));
  m.def("logit_penalties_launch", &py_logit_penalties_launch, py::arg("logits"), py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"), py::arg("repetition"), py::arg("presence"), py::arg("frequency"), py::arg("stream") = 0);
  m.def("logit_penalties_batched_cpu", &py_logit_penalties_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0, py::arg("frequency") = 0.0);
  m.def("logit_penalties_batched", &py_logit_penalties_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("repetition") = 1.0, py::arg("presence") = 0.0, py::arg("frequency") = 0.0);
  m.def("logit_penalties_batched_launch", &py_logit_penalties_batched_launch, py::arg("logits"), py::arg("token_ids"), py::arg("ids_offsets"), py::arg("out"), py::arg("rows"), py::arg("n"), py::arg("repetition"), py::arg("presence"), py::arg("frequency"), py::arg("stream") = 0);
  m.def("sample_topp_cpu", &py_sample_topp_cpu, py::arg("logits"), py::arg("p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topk_cpu", &py_sample_topk_cpu, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topk", &py_sample_topk, py::arg("logits"), py::arg("k"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topk_launch", &py_sample_topk_launch, py::arg("x"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_minp_cpu", &py_sample_minp_cpu, py::arg("logits"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_minp", &py_sample_minp, py::arg("logits"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_minp_launch", &py_sample_minp_launch, py::arg("x"), py::arg("n"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_topa_cpu", &py_sample_topa_cpu, py::arg("logits"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topa", &py_sample_topa, py::arg("logits"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topa_launch", &py_sample_topa_launch, py::arg("x"), py::arg("n"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_nsigma_cpu", &py_sample_nsigma_cpu, py::arg("logits"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_nsigma", &py_sample_nsigma, py::arg("logits"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_nsigma_launch", &py_sample_nsigma_launch, py::arg("x"), py::arg("n"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_xtc_cpu", &py_sample_xtc_cpu, py::arg("logits"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_xtc", &py_sample_xtc, py::arg("logits"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_xtc_launch", &py_sample_xtc_launch, py::arg("x"), py::arg("n"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_xtc_batched_cpu", &py_sample_xtc_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_xtc_batched", &py_sample_xtc_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_mirostat_cpu", &py_sample_mirostat_cpu, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat", &py_sample_mirostat, py::arg("logits"), py::arg("mu"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_mirostat_launch", &py_sample_mirostat_launch, py::arg("logits"), py::arg("n"), py::arg("mu"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_mirostat_batched_cpu", &py_sample_mirostat_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_mirostat_batched", &py_sample_mirostat_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_mirostat_batched_launch", &py_sample_mirostat_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("mus"), py::arg("tau") = 5.0, py::arg("eta") = 0.1, py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_dry_cpu", &py_sample_dry_cpu, py::arg("logits"), py::arg("token_ids"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_dry", &py_sample_dry, py::arg("logits"), py::arg("token_ids"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_dry_launch", &py_sample_dry_launch, py::arg("logits"), py::arg("n"), py::arg("token_ids"), py::arg("m"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_dry_batched_cpu", &py_sample_dry_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_dry_batched", &py_sample_dry_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_dry_batched_launch", &py_sample_dry_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("allowed_length") = 2, py::arg("multiplier") = 1.75, py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_xtc_batched_launch", &py_sample_xtc_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_n"), py::arg("probability"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_tfs_cpu", &py_sample_tfs_cpu, py::arg("logits"), py::arg("z"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_tfs", &py_sample_tfs, py::arg("logits"), py::arg("z"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_tfs_launch", &py_sample_tfs_launch, py::arg("x"), py::arg("n"), py::arg("z"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_eta_cpu", &py_sample_eta_cpu, py::arg("logits"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_eta", &py_sample_eta, py::arg("logits"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_eta_launch", &py_sample_eta_launch, py::arg("x"), py::arg("n"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_typical_cpu", &py_sample_typical_cpu, py::arg("logits"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_typical", &py_sample_typical, py::arg("logits"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_typical_launch", &py_sample_typical_launch, py::arg("x"), py::arg("n"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_topp", &py_sample_topp, py::arg("logits"), py::arg("p"), py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("sample_topp_launch", &py_sample_topp_launch, py::arg("logits"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("sample_topp_batched_cpu", &py_sample_topp_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topk_batched_cpu", &py_sample_topk_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_minp_batched_cpu", &py_sample_minp_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topp_batched", &py_sample_topp_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topk_batched", &py_sample_topk_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_minp_batched", &py_sample_minp_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topp_batched_launch", &py_sample_topp_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("p"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_topk_batched_launch", &py_sample_topk_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("k"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_minp_batched_launch", &py_sample_minp_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("min_p"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_topa_batched_cpu", &py_sample_topa_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topa_batched", &py_sample_topa_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_topa_batched_launch", &py_sample_topa_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("top_a"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_nsigma_batched_cpu", &py_sample_nsigma_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_nsigma_batched", &py_sample_nsigma_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_nsigma_batched_launch", &py_sample_nsigma_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("nsigma"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_tfs_batched_cpu", &py_sample_tfs_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("z"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_tfs_batched", &py_sample_tfs_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("z"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_tfs_batched_launch", &py_sample_tfs_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("z"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_eta_batched_cpu", &py_sample_eta_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_eta_batched", &py_sample_eta_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_eta_batched_launch", &py_sample_eta_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("eta"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("sample_typical_batched_cpu", &py_sample_typical_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_typical_batched", &py_sample_typical_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seeds"));
  m.def("sample_typical_batched_launch", &py_sample_typical_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("typical"), py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("decode_step_batched_cpu", &py_decode_step_batched_cpu, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("decode_step_batched", &py_decode_step_batched, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"));
  m.def("decode_step_batched_launch", &py_decode_step_batched_launch, py::arg("logits"), py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seeds"), py::arg("stream") = 0);
  m.def("quantize_int8_cpu", &py_quantize_int8_cpu, py::arg("x"));
  m.def("dequantize_int8_cpu", &py_dequantize_int8_cpu, py::arg("q"), py::arg("scale"));
  m.def("quantize_launch", &py_quantize_launch, py::arg("x"), py::arg("q"), py::arg("scale"), py::arg("n"), py::arg("stream") = 0);
  m.def("dequantize_launch", &py_dequantize_launch, py::arg("q"), py::arg("x"), py::arg("scale"), py::arg("n"), py::arg("stream") = 0);
  m.def("qadd_launch", &py_qadd_launch, py::arg("qa"), py::arg("qb"), py::arg("sa"), py::arg("sb"), py::arg("qy"), py::arg("out_scale"), py::arg("n"), py::arg("stream") = 0);
  m.def("qgemm_cpu", &py_qgemm_cpu, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("sb"));
  m.def("qgemm", &py_qgemm, py::arg("a"), py::arg("b"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("sb"));
  m.def("qgemm_launch", &py_qgemm_launch, py::arg("a"), py::arg("b"), py::arg("y"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("sb"), py::arg("stream") = 0);
  m.def("qgemm_perchannel_cpu", &py_qgemm_perchannel_cpu, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"));
  m.def("qgemm_perchannel", &py_qgemm_perchannel, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"));
  m.def("qgemm_perchannel_launch", &py_qgemm_perchannel_launch, py::arg("a"), py::arg("b"), py::arg("sb"), py::arg("y"), py::arg("m"), py::arg("n"), py::arg("k"), py::arg("sa"), py::arg("stream") = 0);
  m.def("decode_step", &py_decode_step, py::arg("logits"), py::arg("sampled_ids"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0);
  m.def("decode_step_launch", &py_decode_step_launch, py::arg("x"), py::arg("ids"), py::arg("n"), py::arg("m"), py::arg("penalty") = 1.0, py::arg("p") = 0.9, py::arg("t") = 1.0, py::arg("seed") = 0, py::arg("stream") = 0);
  m.def("attention_decode_cpu", &py_attention_decode_cpu, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"));
  m.def("attention_decode", &py_attention_decode, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"));
  m.def("attention_decode_launch", &py_attention_decode_launch, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"), py::arg("stream") = 0);
  m.def("attention_decode_launch_bf16", &py_attention_decode_launch_bf16, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"), py::arg("stream") = 0);
  m.def("attention_decode_launch_fp16", &py_attention_decode_launch_fp16, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"), py::arg("stream") = 0);
  m.def("attention_decode_paged_cpu", &py_attention_decode_paged_cpu, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("num_blocks"), py::arg("dim"));
  m.def("attention_decode_paged", &py_attention_decode_paged, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("num_blocks"), py::arg("dim"));
  m.def("attention_decode_paged_launch", &py_attention_decode_paged_launch, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("dim"), py::arg("stream") = 0);
  m.def("attention_decode_paged_launch_bf16", &py_attention_decode_paged_launch_bf16, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("dim"), py::arg("stream") = 0);
  m.def("attention_decode_paged_launch_fp16", &py_attention_decode_paged_launch_fp16, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"), py::arg("dim"), py::arg("stream") = 0);
  m.def("kv_append_paged_cpu", &py_kv_append_paged_cpu, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"), py::arg("num_blocks"));
  m.def("kv_append_paged", &py_kv_append_paged, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"), py::arg("num_blocks"));
  m.def("kv_append_paged_launch", &py_kv_append_paged_launch, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"), py::arg("stream") = 0);
  m.def("kv_append_paged_launch_bf16", &py_kv_append_paged_launch_bf16, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"), py::arg("stream") = 0);
  m.def("kv_append_paged_launch_fp16", &py_kv_append_paged_launch_fp16, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"), py::arg("stream") = 0);
  m.def("kv_append_cpu", &py_kv_append_cpu, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("t_rows"));
  m.def("kv_append", &py_kv_append, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("t_rows"));
  m.def("kv_append_launch", &py_kv_append_launch, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("t_rows"), py::arg("stream") = 0);
  m.def("kv_append_launch_bf16", &py_kv_append_launch_bf16, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("t_rows"), py::arg("stream") = 0);
  m.def("kv_append_launch_fp16", &py_kv_append_launch_fp16, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("t_rows"), py::arg("stream") = 0);
  m.def("attention_prefill_cpu", &py_attention_prefill_cpu, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"));
  m.def("attention_prefill", &py_attention_prefill, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"));
  m.def("attention_prefill_launch", &py_attention_prefill_launch, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"), py::arg("stream") = 0);
  m.def("attention_prefill_launch_bf16", &py_attention_prefill_launch_bf16, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"), py::arg("stream") = 0);
  m.def("attention_prefill_launch_fp16", &py_attention_prefill_launch_fp16, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"), py::arg("stream") = 0);
}

}  // namespace tarnwick
