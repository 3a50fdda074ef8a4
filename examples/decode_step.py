"""One decoding step of a toy model, through the module's primitives.

The "model" is one attention layer over a paged KV cache, one random MLP block and an output
projection (matrix products in NumPy); the module does the rest of the step: appending the new
token's keys and values to the cache, paged decode attention with grouped-query heads, norm,
activation, residual add, logit penalties, temperature, softmax, and token selection by argmax,
top-k and top-p. Each primitive runs in its staged form (NumPy in, device buffers, result back)
and is checked against its CPU reference; the attention step and top-k also run in their launch
forms, with raw device pointers. A batched step then draws one token for each of four
sequences: logit penalties over each sequence's history and a min-p sampler, and the fused
decode step, staged and from raw pointers.
"""
import pathlib

import numpy as np

import _tarnwick as tw

# On the CPU device (simt backend) a device pointer is any host address; on a GPU build
# the launch form needs real device memory, which this NumPy-only example does not have.
ON_CPU_DEVICE = any(pathlib.Path(tw.__file__).parent.glob("libtarnwick_simt*"))


def check(name, staged, reference, tol=1e-5):
    err = float(np.max(np.abs(np.asarray(staged, np.float64) - np.asarray(reference, np.float64))))
    print(f"  {name:<22} max |staged - cpu| = {err:.2e}")
    assert err <= tol, name


def draw(probs, ids, seed):
    """One seeded draw from the candidates' renormalised probabilities."""
    u = np.random.default_rng(seed).random()
    cdf = np.cumsum(probs.astype(np.float64))
    return int(ids[min(np.searchsorted(cdf, u * cdf[-1], side="right"), len(ids) - 1)])


def attention_step(rng, h):
    """Appends this token's keys and values to a paged cache, then attends over the cache."""
    heads, kv_heads, dim, page, blocks = 8, 2, 8, 4, 6
    past = 6  # tokens already cached: pages 0 and 1 of the sequence (pool blocks 4 and 1)
    table = np.array([[4, 1, 3]], np.int32)
    lens = np.array([past], np.int32)
    k_pool = rng.standard_normal((blocks, kv_heads, page, dim)).astype(np.float32)
    v_pool = rng.standard_normal((blocks, kv_heads, page, dim)).astype(np.float32)
    w_q, w_k, w_v = ((rng.standard_normal((n * dim, h.size)) / np.sqrt(h.size)).astype(np.float32)
                     for n in (heads, kv_heads, kv_heads))
    q = (w_q @ h).reshape(1, heads, dim)
    k_new, v_new = (w_k @ h).reshape(1, kv_heads, dim), (w_v @ h).reshape(1, kv_heads, dim)

    cpu_k, cpu_v = k_pool.copy(), v_pool.copy()
    tw.kv_append_paged_cpu(k_new, v_new, table, lens, cpu_k, cpu_v, 1, kv_heads, dim, page, 3, blocks)
    tw.kv_append_paged(k_new, v_new, table, lens, k_pool, v_pool, 1, kv_heads, dim, page, 3, blocks)
    check("kv_append_paged", k_pool, cpu_k, tol=0)
    check("kv_append_paged (v)", v_pool, cpu_v, tol=0)
    lens += 1  # the caller advances the length after an append
    args = (1, heads, kv_heads, page, 3)
    out = tw.attention_decode_paged(q, k_pool, v_pool, table, lens, *args, blocks, dim)
    check("attention_decode_paged", out, tw.attention_decode_paged_cpu(q, cpu_k, cpu_v, table, lens, *args, blocks, dim))

    if ON_CPU_DEVICE:
        # The same step from raw pointers: append into a second copy of the old cache, then decode.
        k2, v2 = k_pool.copy(), v_pool.copy()
        k2[1, :, 2], v2[1, :, 2] = 0, 0  # forget the appended token (position 6: block 1, slot 2)
        old = np.array([past], np.int32)
        out2 = np.empty_like(out)
        tw.kv_append_paged_launch(k_new.ctypes.data, v_new.ctypes.data, table.ctypes.data, old.ctypes.data,
                                  k2.ctypes.data, v2.ctypes.data, 1, kv_heads, dim, page, 3)
        tw.attention_decode_paged_launch(q.ctypes.data, k2.ctypes.data, v2.ctypes.data, table.ctypes.data,
                                         lens.ctypes.data, out2.ctypes.data, *args, dim)
        tw.axpy(np.zeros(1, np.float32), 1.0, 0.0)  # a staged call synchronises the device
        check("paged decode launch", out2, out)
    return out.reshape(-1)


def main():
    rng = np.random.default_rng(0)
    hidden, ffn, vocab = 64, 172, 32000
    h = rng.standard_normal(hidden).astype(np.float32)
    norm_w = (1 + 0.1 * rng.standard_normal(hidden)).astype(np.float32)
    w_gate = rng.standard_normal((ffn, hidden)).astype(np.float32) / np.sqrt(hidden)
    w_up = rng.standard_normal((ffn, hidden)).astype(np.float32) / np.sqrt(hidden)
    w_down = rng.standard_normal((hidden, ffn)).astype(np.float32) / np.sqrt(ffn)
    w_out = rng.standard_normal((vocab, hidden)).astype(np.float32) / np.sqrt(hidden)
    history = [17, 4242, 17, 999]  # tokens generated so far

    print(f"cuda_available: {tw.cuda_available()}")
    print("Attention (paged KV cache):")
    attn = attention_step(rng, h)
    h = tw.add(h, np.resize(attn, hidden))
    print("MLP block:")
    x = tw.rmsnorm(h, norm_w)
    check("rmsnorm", x, tw.rmsnorm_cpu(h, norm_w))
    gate, up = w_gate @ x, w_up @ x
    act = tw.swiglu(gate, up)
    check("swiglu", act, tw.swiglu_cpu(gate, up))
    y = tw.add(h, w_down @ act)
    check("add (residual)", y, tw.add_cpu(h, w_down @ act))
    check("silu", tw.silu(gate), tw.silu_cpu(gate))

    print("Logits:")
    logits = w_out @ tw.rmsnorm(y, norm_w)
    logits = tw.logit_penalties(logits, history, 1.3, 0.2, 0.1)
    check("logit_penalties", logits, tw.logit_penalties_cpu(w_out @ tw.rmsnorm(y, norm_w), history, 1.3, 0.2, 0.1))
    scaled = tw.temperature(logits, 0.8)
    check("temperature", scaled, tw.temperature_cpu(logits, 0.8))
    probs = tw.softmax(scaled)
    check("softmax", probs, tw.softmax_cpu(scaled), tol=1e-6)

    print("Token selection:")
    greedy = tw.argmax(scaled)
    assert greedy == tw.argmax_cpu(scaled)
    print(f"  greedy (argmax)        token {greedy}")

    vals, ids = tw.topk(scaled, 40)
    cpu_vals, cpu_ids = tw.topk_cpu(scaled, 40)
    assert np.array_equal(ids, cpu_ids) and np.array_equal(vals, cpu_vals)
    token = draw(tw.softmax(vals), ids, seed=1)
    print(f"  top-k (k = 40)         token {token}  (best candidate {ids[0]}, logit {vals[0]:.3f})")

    if ON_CPU_DEVICE:
        out_vals = np.empty(40, np.float32)
        out_ids = np.empty(40, np.int64)
        tw.topk_launch(scaled.ctypes.data, out_vals.ctypes.data, out_ids.ctypes.data, vocab, 40)
        # Launch forms only enqueue; any staged call ends by synchronising the device.
        tw.axpy(np.zeros(1, np.float32), 1.0, 0.0)
        assert np.array_equal(out_ids, ids)
        print("  top-k launch form      same candidates from raw pointers")

    nucleus_p, nucleus_ids = tw.topp(probs, 0.9)
    cpu_p, cpu_ids = tw.topp_cpu(probs, 0.9)
    assert np.array_equal(nucleus_ids[:10], cpu_ids[:10])
    token = draw(nucleus_p, nucleus_ids, seed=2)
    print(f"  top-p (p = 0.9)        token {token}  (nucleus of {len(nucleus_ids)} of {vocab} tokens)")

    states = np.stack([y + 0.5 * rng.standard_normal(hidden).astype(np.float32) for _ in range(4)])
    batched_step(w_out, states, [history, [], [5, 5, 5], [31999, 0, 7]])


def batched_step(w_out, hidden_states, histories):
    rows, vocab = hidden_states.shape[0], w_out.shape[0]
    print(f"Batched step ({rows} sequences):")
    logits = np.ascontiguousarray((hidden_states @ w_out.T).astype(np.float32))
    ids = np.array(sum(histories, []), np.int64)
    offs = np.cumsum([0] + [len(h) for h in histories]).astype(np.int64)
    seeds = np.arange(rows, dtype=np.int64) + 100

    penalised = tw.logit_penalties_batched(logits, rows, vocab, ids, offs, 1.3, 0.2, 0.1)
    check("penalties, batched", penalised,
          tw.logit_penalties_batched_cpu(logits, rows, vocab, ids, offs, 1.3, 0.2, 0.1))
    tokens = tw.sample_minp_batched(penalised, rows, vocab, 0.05, 0.8, seeds)
    cpu_tokens = tw.sample_minp_batched_cpu(penalised, rows, vocab, 0.05, 0.8, seeds)
    print(f"  min-p (0.05), staged   tokens {tokens.tolist()}  (cpu {cpu_tokens.tolist()})")

    # The fused step: repetition penalty from each history, temperature, top-p and draw.
    steps = tw.decode_step_batched(logits, rows, vocab, ids, offs, 1.3, 0.9, 0.8, seeds)
    cpu_steps = tw.decode_step_batched_cpu(logits, rows, vocab, ids, offs, 1.3, 0.9, 0.8, seeds)
    print(f"  decode step, staged    tokens {steps.tolist()}  (cpu {cpu_steps.tolist()})")
    if ON_CPU_DEVICE:
        # The device forms agree with the CPU references to rounding; these rows have clear
        # margins, so the tokens are the same.
        assert np.array_equal(tokens, cpu_tokens) and np.array_equal(steps, cpu_steps)
        # The sampler launch forms wait for their stream and return the tokens.
        launched = tw.sample_minp_batched_launch(penalised.ctypes.data, rows, vocab, 0.05, 0.8, seeds)
        stepped = tw.decode_step_batched_launch(logits.ctypes.data, rows, vocab, ids, offs, 1.3, 0.9, 0.8, seeds)
        assert np.array_equal(launched, tokens) and np.array_equal(stepped, steps)
        print("  launch forms           same tokens from raw pointers")


if __name__ == "__main__":
    main()
