"""Wall time of the CPU forms against NumPy doing the same work, and of the staged forms.

    PYTHONPATH=build/simt/python .venv/bin/python bench/ops_bench.py [--repeat N] [--staged]

The CPU forms are timed in the same run as a NumPy equivalent, on one core, in interleaved
repetitions (ours, NumPy, ours, ...; the first call of each is a warm-up); the ratio is of the
medians. With --staged the older table follows: best time of the CPU and staged forms, and
the device memory each operation's caches keep (with the test hooks importable). On the simt
backend the staged forms run on the CPU device (a fiber per GPU thread), so their times say
how the device copes, not how a GPU would.
"""
import argparse
import os
import statistics
import time

import numpy as np

import _tarnwick as tw

try:
    import _simt_hooks as hooks
except ImportError:
    hooks = None


def one_core():
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cores[-1]})
    return cores[-1]


def interleaved(ours, numpy, repeat, warm=True):
    """Median seconds of each, timed alternately (after one warm-up call each, unless the
    case is too slow for one)."""
    if warm:
        ours()
        numpy()
    t_ours, t_np = [], []
    for r in range(repeat):
        for fn, acc in ((ours, t_ours), (numpy, t_np)) if r % 2 == 0 else ((numpy, t_np),
                                                                         (ours, t_ours)):
            t0 = time.perf_counter()
            fn()
            acc.append(time.perf_counter() - t0)
    return statistics.median(t_ours), statistics.median(t_np)


# NumPy equivalents of the CPU forms: the same result by the usual array expressions.

def np_silu(x):
    return x / (np.exp(-x) + np.float32(1.0))


def np_swiglu(g, u):
    return g / (np.exp(-g) + np.float32(1.0)) * u


def np_softmax(x):
    e = np.exp(x - x.max(axis=-1, keepdims=True))
    e /= e.sum(axis=-1, keepdims=True)
    return e


def np_rmsnorm(x, w, eps=np.float32(1e-6)):
    return x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps) * w


def np_layernorm(x, w, b, eps=np.float32(1e-6)):
    d = x - x.mean(axis=-1, keepdims=True)
    var = np.mean(d * d, axis=-1, keepdims=True)
    return d / np.sqrt(var + eps) * w + b


def np_rope(q, k, theta=10000.0, pos_offset=0):
    """Interleaved RoPE of q and k in double precision, angles computed once."""
    seq, dim = q.shape
    inv = np.float64(np.float32(theta)) ** (np.arange(dim // 2) * -2.0 / dim)
    ang = np.outer(np.arange(pos_offset, pos_offset + seq, dtype=np.float64), inv)
    c, s = np.cos(ang), np.sin(ang)
    out = []
    for x in (q, k):
        a, b = x[:, 0::2], x[:, 1::2]
        y = np.empty_like(x)
        y[:, 0::2] = a * c - b * s
        y[:, 1::2] = a * s + b * c
        out.append(y)
    return out


def np_topk(x, k):
    """The k largest, largest first, equal values by lower index."""
    idx = np.argpartition(x, x.size - k)[x.size - k:]
    idx = idx[np.lexsort((idx, -x[idx]))]
    return x[idx], idx


def np_topp(p, top_p):
    order = np.argsort(-p, kind="stable")
    m = int(np.searchsorted(np.cumsum(p[order]), top_p)) + 1
    return p[order[:m]], order[:m]


# The sampling rules in NumPy: order by argsort, weights relative to the best, the kept run
# by cumsum / searchsorted, one draw with the uniform number u.

def np_order(x, t):
    y = x * np.float32(1.0 / t)
    order = np.argsort(-y, kind="stable")
    d = y[order] - y[order[0]]
    return order, np.exp(d), d


def np_draw(order, w, first, last, u):
    cs = np.cumsum(w[first:last + 1])
    return order[first + min(int(np.searchsorted(cs, u * cs[-1])), last - first)]


def np_first(mask, n):
    hit = np.flatnonzero(mask)
    return max(int(hit[0]), 1) if hit.size else n


def np_sample(method, x, t, u, *params):
    order, w, d = np_order(x, t)
    n = x.size
    if method == "topp":
        cs = np.cumsum(w)
        m = int(np.searchsorted(cs, params[0] * cs[-1])) + 1
    elif method == "topk":
        m = min(params[0], n)
    elif method == "minp":
        m = np_first(w < params[0], n)
    elif method == "topa":
        z = w.sum(dtype=np.float64)
        m = np_first(params[0] / (z * z) > w / z, n)
    elif method == "nsigma":
        sigma = np.sqrt(max(np.mean(d * d, dtype=np.float64) - np.mean(d, dtype=np.float64) ** 2, 0.0))
        m = np_first(np.mean(d, dtype=np.float64) - params[0] * sigma > d, n)
    elif method == "eta":
        z = w.sum(dtype=np.float64)
        h = np.log(z) - np.dot(d, w) / z
        m = np_first(params[0] * min(1.0, np.exp(-h)) > w / z, n)
    elif method == "typical":
        z = w.sum(dtype=np.float64)
        dev = np.abs(d - np.dot(d, w) / z)
        lo = hi = int(np.argmin(dev))
        mass, need = float(w[lo]), params[0] * z
        while need > mass and (lo > 0 or hi < n - 1):
            if hi < n - 1 and (lo == 0 or dev[hi + 1] < dev[lo - 1]):
                hi += 1
                mass += w[hi]
            else:
                lo -= 1
                mass += w[lo]
        return np_draw(order, w, lo, hi, u)
    elif method == "tfs":
        q = w / w.sum(dtype=np.float64)
        dd = np.abs(np.diff(q, 2))
        m = np_first(dd < (1 - params[0]) * dd.max(), n - 2) + 2 if n > 2 and dd.max() > 0 else n
        m = min(m, n)
    elif method == "xtc":
        return np_draw(order, w, min(params[0], n - 1) if params[1] > u else 0, n - 1, u)
    elif method == "mirostat":
        cs = np.cumsum(w)
        m = np_first(~(w >= 2.0 ** -params[0] * cs[-1]), n)
    return np_draw(order, w, 0, m - 1, u)


U_SEED1 = 0.5665615797042847  # the uniform number of seed 1, as the CPU forms draw it
SAMPLERS = [("topp", (0.9,)), ("topk", (40,)), ("minp", (0.05,)), ("topa", (0.2,)),
            ("nsigma", (1.0,)), ("eta", (0.1,)), ("typical", (0.5,)), ("tfs", (0.9,)),
            ("xtc", (2, 0.5)), ("mirostat", (5.0, 5.0, 0.1))]


def sampler_cases(v32, v152):
    cases = []
    for method, params in SAMPLERS:
        fn = getattr(tw, f"sample_{method}_cpu")
        for size, v in (("32000", v32), ("152064", v152)):
            cases.append((f"{method}", size, lambda fn=fn, v=v, params=params: fn(v, *params, 0.7, 1),
                          lambda method=method, v=v, params=params: np_sample(method, v, 0.7, U_SEED1, *params)))
    return cases


def np_uniform(seed):
    """The uniform number of a seed, as every sampler draws it (one SplitMix64 step)."""
    mask = (1 << 64) - 1
    z = (seed + 0x9E3779B97F4A7C15) & mask
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
    return float(np.float32(((z ^ (z >> 31)) >> 11) * 2.0 ** -53))


def np_repetition(x, ids, penalty):
    y = x.copy()
    idx = np.unique(np.asarray(ids, np.int64))
    y[idx] = np.where(y[idx] > 0, y[idx] / np.float32(penalty), y[idx] * np.float32(penalty))
    return y


def np_logit_penalties(x, ids, repetition, presence, frequency):
    y = x.copy()
    idx, counts = np.unique(np.asarray(ids, np.int64), return_counts=True)
    v = y[idx]
    v = np.where(v > 0, v / np.float32(repetition), v * np.float32(repetition))
    y[idx] = v - np.float32(presence) - counts.astype(np.float32) * np.float32(frequency)
    return y


def penalty_cases(rng, v152):
    """Penalties over one row of a large vocabulary: a copy of the row is the result, so the
    NumPy side copies once too; a second copy of the input shows as a ratio well above 1."""
    hist = [int(v) for v in rng.integers(0, v152.size, 256)]
    return [
        ("repetition", "152064", lambda: tw.repetition_penalty_cpu(v152, hist, 1.3),
         lambda: np_repetition(v152, hist, 1.3)),
        ("penalties", "152064", lambda: tw.logit_penalties_cpu(v152, hist, 1.3, 0.2, 0.1),
         lambda: np_logit_penalties(v152, hist, 1.3, 0.2, 0.1)),
    ]


def np_dry(x, history, allowed, multiplier):
    h = list(history[-64:])
    exps = {}
    for L in range(allowed, len(h)):
        tail = h[len(h) - L:]
        for p in range(L, len(h)):
            if h[p - L:p] == tail:
                exps[h[p]] = max(exps.get(h[p], 0), L - allowed + 1)
    y = x.copy()
    for tok, e in exps.items():
        f = np.float32(multiplier) ** e
        y[tok] = y[tok] / f if y[tok] > 0 else y[tok] * f
    return y


def batched_cases(rng, rows=8, vocab=32000):
    """Batched CPU forms against the same rules row by row in NumPy."""
    x = rng.standard_normal((rows, vocab)).astype(np.float32) * 4
    seeds = np.arange(rows, dtype=np.int64)
    us = [np_uniform(r) for r in range(rows)]
    lists = [[int(v) for v in rng.integers(0, vocab, 60)] + [1, 2, 3, 1, 2] for _ in range(rows)]
    ids = np.array(sum(lists, []), np.int64)
    offs = np.cumsum([0] + [len(h) for h in lists]).astype(np.int64)
    size = f"{rows}x{vocab}"
    rule = lambda method, row, u, *params: np_sample(method, row, 0.7, u, *params)  # noqa: E731
    return [
        ("topp batched", size, lambda: tw.sample_topp_batched_cpu(x, rows, vocab, 0.9, 0.7, seeds),
         lambda: [rule("topp", x[r], us[r], 0.9) for r in range(rows)]),
        ("minp batched", size, lambda: tw.sample_minp_batched_cpu(x, rows, vocab, 0.05, 0.7, seeds),
         lambda: [rule("minp", x[r], us[r], 0.05) for r in range(rows)]),
        ("decode batched", size,
         lambda: tw.decode_step_batched_cpu(x, rows, vocab, ids, offs, 1.3, 0.9, 0.7, seeds),
         lambda: [rule("topp", np_repetition(x[r], lists[r], 1.3), us[r], 0.9) for r in range(rows)]),
        ("penalties batched", size,
         lambda: tw.logit_penalties_batched_cpu(x, rows, vocab, ids, offs, 1.3, 0.2, 0.1),
         lambda: [np_logit_penalties(x[r], lists[r], 1.3, 0.2, 0.1) for r in range(rows)]),
        ("dry batched", size,
         lambda: tw.sample_dry_batched_cpu(x, rows, vocab, ids, offs, 2, 1.75, 0.7, seeds),
         lambda: [rule("minp", np_dry(x[r], lists[r], 2, 1.75), us[r], 1e-9) for r in range(rows)]),
    ]


def np_softmax_last(s):
    w = np.exp(s - s.max(axis=-1, keepdims=True))
    w /= w.sum(axis=-1, keepdims=True)
    return w


def np_decode(q, k, v):
    """Decode attention, q [b, hq, d] over k, v [b, hkv, t, d], grouped query heads (einsum:
    faster here than matmul over the transposed keys)."""
    b, hq, d = q.shape
    hkv = k.shape[1]
    qg = q.reshape(b, hkv, hq // hkv, d)
    s = np.einsum("bhgd,bhtd->bhgt", qg, k, optimize=True) * np.float32(1 / np.sqrt(d))
    return np.einsum("bhgt,bhtd->bhgd", np_softmax_last(s), v, optimize=True).reshape(b, hq, d)


def np_prefill(q, k, v):
    """Causal prefill, q [b, hq, n, d] over k, v [b, hkv, n, d], grouped query heads."""
    b, hq, n, d = q.shape
    hkv = k.shape[1]
    g = hq // hkv
    s = np.matmul(q.reshape(b, hkv, g * n, d), k.transpose(0, 1, 3, 2)).reshape(b, hkv, g, n, n)
    s = np.where(np.tril(np.ones((n, n), bool)), s * np.float32(1 / np.sqrt(d)), np.float32(-np.inf))
    return np.einsum("bgxij,bgjd->bgxid", np_softmax_last(s), v).reshape(b, hq, n, d)


def attention_cases(rng):
    """Decode of batch 8 over 4,096 keys and a causal prefill of 512 tokens, 32 query heads
    on 8 kv heads of 128 elements."""
    b, hq, hkv, t, d, n = 8, 32, 8, 4096, 128, 512
    q = rng.standard_normal((b, hq, d), dtype=np.float32)
    k, v = (rng.standard_normal((b, hkv, t, d), dtype=np.float32) for _ in range(2))
    pq = rng.standard_normal((1, hq, n, d), dtype=np.float32)
    pk, pv = (rng.standard_normal((1, hkv, n, d), dtype=np.float32) for _ in range(2))
    return [
        ("attn decode", "8x4096", lambda: tw.attention_decode_cpu(q, k, v, None, b, hq, hkv, t, d),
         lambda: np_decode(q, k, v)),
        ("attn prefill", "512", lambda: tw.attention_prefill_cpu(pq, pk, pv, 1, hq, hkv, n, d, True),
         lambda: np_prefill(pq, pk, pv)),
    ]


def ratio_cases(rng):
    big = rng.standard_normal((4096, 4096)).astype(np.float32)
    big2 = rng.standard_normal((4096, 4096)).astype(np.float32)
    rows = rng.standard_normal((32, 4096)).astype(np.float32) * 4
    wide = rng.standard_normal((1, 152064)).astype(np.float32) * 4
    w, b = rng.standard_normal(152064).astype(np.float32), rng.standard_normal(152064).astype(
        np.float32)
    q = rng.standard_normal((2048, 128)).astype(np.float32)
    k = rng.standard_normal((2048, 128)).astype(np.float32)
    v32 = rng.standard_normal(32000).astype(np.float32) * 4
    v152 = rng.standard_normal(152064).astype(np.float32) * 4
    probs = np.exp(v152 - v152.max())
    probs /= probs.sum()
    t = np.float32(0.7)
    return [
        ("add", "4096x4096", lambda: tw.add_cpu(big, big2), lambda: np.add(big, big2)),
        ("mul", "4096x4096", lambda: tw.mul_cpu(big, big2), lambda: np.multiply(big, big2)),
        ("temperature", "4096x4096", lambda: tw.temperature_cpu(big, 0.7), lambda: big / t),
        ("silu", "4096x4096", lambda: tw.silu_cpu(big), lambda: np_silu(big)),
        ("swiglu", "4096x4096", lambda: tw.swiglu_cpu(big, big2), lambda: np_swiglu(big, big2)),
        ("softmax", "32x4096", lambda: tw.softmax_cpu(rows), lambda: np_softmax(rows)),
        ("softmax", "1x152064", lambda: tw.softmax_cpu(wide), lambda: np_softmax(wide)),
        ("rope q,k", "2048x128", lambda: tw.rope_cpu(False, q, k), lambda: np_rope(q, k)),
        ("topk k=40", "32000", lambda: tw.topk_cpu(v32, 40), lambda: np_topk(v32, 40)),
        ("topk k=40", "152064", lambda: tw.topk_cpu(v152, 40), lambda: np_topk(v152, 40)),
        ("argmax", "32000", lambda: tw.argmax_cpu(v32), lambda: np.argmax(v32)),
        ("argmax", "152064", lambda: tw.argmax_cpu(v152), lambda: np.argmax(v152)),
        ("rmsnorm", "1x152064", lambda: tw.rmsnorm_cpu(wide, w), lambda: np_rmsnorm(wide, w)),
        ("layernorm", "1x152064", lambda: tw.layernorm_cpu(wide, w, b),
         lambda: np_layernorm(wide, w, b)),
        ("topp p=0.9", "152064", lambda: tw.topp_cpu(probs, 0.9), lambda: np_topp(probs, 0.9)),
    ] + sampler_cases(v32, v152) + penalty_cases(rng, v152) + batched_cases(rng) + quant_cases(rng) + attention_cases(rng)


def np_quantize(x):
    """Absmax int8 quantization: the scale, its reciprocal, rounding to even, clamping."""
    scale = np.abs(x).max() / np.float32(127)
    return np.clip(np.rint(x * (np.float32(1) / scale)), -127, 127).astype(np.int8), scale


def np_qgemm(a, b, sa, sb):
    """int8 operands widened to int32 and multiplied with matmul, then scaled."""
    return (a.astype(np.int32) @ b.astype(np.int32).T).astype(np.float32) * (np.float32(sa) * np.float32(sb))


# (name, size, ours, NumPy, repetitions at most: the GEMM takes seconds per call)
def quant_cases(rng):
    x = rng.standard_normal(1 << 24).astype(np.float32)
    a = rng.integers(-127, 128, (512, 4096)).astype(np.int8)
    b = rng.integers(-127, 128, (4096, 4096)).astype(np.int8)
    return [
        ("quantize", "16M", lambda: tw.quantize_int8_cpu(x), lambda: np_quantize(x)),
        ("qgemm", "512x4096x4096", lambda: tw.qgemm_cpu(a, b, 512, 4096, 4096, 0.5, 0.25),
         lambda: np_qgemm(a, b, 0.5, 0.25), 1),
    ]


def timed(fn, repeat):
    fn()  # first call: caches, tuning, graphs
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def staged_table(rng, repeat):
    vocab, hidden, rows = 32000, 4096, 8
    logits = rng.standard_normal(vocab).astype(np.float32)
    probs = np.exp(logits - logits.max())
    probs /= probs.sum()
    x = rng.standard_normal((rows, hidden)).astype(np.float32)
    w = np.ones(hidden, np.float32)
    history = list(rng.integers(0, vocab, 256))
    cases = [
        ("silu", lambda: tw.silu_cpu(x), lambda: tw.silu(x)),
        ("rmsnorm", lambda: tw.rmsnorm_cpu(x, w), lambda: tw.rmsnorm(x, w)),
        ("softmax", lambda: tw.softmax_cpu(x), lambda: tw.softmax(x)),
        ("argmax", lambda: tw.argmax_cpu(logits), lambda: tw.argmax(logits)),
        ("topk k=50", lambda: tw.topk_cpu(logits, 50), lambda: tw.topk(logits, 50)),
        ("topp p=0.9", lambda: tw.topp_cpu(probs, 0.9), lambda: tw.topp(probs, 0.9)),
        ("logit_penalties", lambda: tw.logit_penalties_cpu(logits, history, 1.2, 0.1, 0.1),
         lambda: tw.logit_penalties(logits, history, 1.2, 0.1, 0.1)),
    ]
    print(f"\n{'operation':<18}{'cpu ms':>10}{'staged ms':>12}{'device bytes kept':>20}")
    for name, cpu, staged in cases:
        live0 = hooks.counters()["live_bytes"] if hooks else 0
        t_cpu = timed(cpu, repeat) * 1e3
        t_staged = timed(staged, repeat) * 1e3
        kept = f"{hooks.counters()['live_bytes'] - live0:>20}" if hooks else f"{'-':>20}"
        print(f"{name:<18}{t_cpu:>10.2f}{t_staged:>12.2f}{kept}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=21, help="interleaved repetitions")
    parser.add_argument("--staged", action="store_true", help="also time the staged forms")
    parser.add_argument("--only", default="", help="run the ratio cases whose name has this")
    args = parser.parse_args()
    core = one_core()
    rng = np.random.default_rng(0)
    print(f"CPU forms against NumPy {np.__version__}, one core (cpu {core}), median of "
          f"{args.repeat} interleaved runs")
    print(f"{'operation':<18}{'size':>11}{'ours ms':>10}{'NumPy ms':>10}{'ratio':>8}")
    for name, size, ours, numpy, *most in ratio_cases(rng):
        if args.only not in name:
            continue
        repeat = min(args.repeat, most[0]) if most else args.repeat
        t_ours, t_np = interleaved(ours, numpy, repeat, warm=not most)
        print(f"{name:<18}{size:>11}{t_ours * 1e3:>10.3f}{t_np * 1e3:>10.3f}"
              f"{t_ours / t_np:>8.2f}", flush=True)
    if args.staged:
        staged_table(rng, 3)


if __name__ == "__main__":
    main()
