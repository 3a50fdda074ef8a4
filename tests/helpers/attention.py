"""Float64 attention oracle (softmax(q k^T / sqrt(d)) v with grouped-query heads, causal masks,
lengths and block tables) and the 16-bit element types of the attention launch forms."""
import numpy as np

from helpers import bf16_bits_to_f32, f32_to_bf16_bits, f32_to_fp16_bits, fp16_bits_to_f32


def _attend(q, k, v):
    """q [..., d] over k, v [n, d]; an empty key set gives zeros."""
    q, k, v = (np.asarray(a, np.float64) for a in (q, k, v))
    if k.shape[0] == 0:
        return np.zeros(q.shape)
    with np.errstate(invalid="ignore", over="ignore"):
        s = q @ k.T / np.sqrt(q.shape[-1])
        w = np.exp(s - s.max(axis=-1, keepdims=True))
        return (w / w.sum(axis=-1, keepdims=True)) @ v


def decode_oracle(q, k, v, lens=None):
    """q [b, hq, d]; k, v [b, hkv, t, d]; lens [b] or None."""
    b, hq, d = q.shape
    group = hq // k.shape[1]
    out = np.zeros((b, hq, d))
    for i in range(b):
        n = k.shape[2] if lens is None else int(lens[i])
        for h in range(hq):
            out[i, h] = _attend(q[i, h], k[i, h // group, :n], v[i, h // group, :n])
    return out


def gather_pages(pool, table, n):
    """The first n positions of one sequence from a pool [blocks, hkv, page, d] -> [hkv, n, d]."""
    page = pool.shape[2]
    rows = [pool[table[t // page], :, t % page] for t in range(n)]
    return np.stack(rows, axis=1) if rows else np.zeros((pool.shape[1], 0, pool.shape[3]))


def paged_oracle(q, k_pool, v_pool, table, lens=None):
    b, hq, d = q.shape
    group = hq // k_pool.shape[1]
    cap = k_pool.shape[2] * table.shape[1]
    out = np.zeros((b, hq, d))
    for i in range(b):
        n = cap if lens is None else int(lens[i])
        k, v = gather_pages(k_pool, table[i], n), gather_pages(v_pool, table[i], n)
        for h in range(hq):
            out[i, h] = _attend(q[i, h], k[h // group], v[h // group])
    return out


def prefill_oracle(q, k, v, causal):
    """q [b, hq, s, d]; k, v [b, hkv, s, d]."""
    b, hq, s, d = q.shape
    group = hq // k.shape[1]
    out = np.zeros(q.shape)
    for i in range(b):
        for h in range(hq):
            for p in range(s):
                n = p + 1 if causal else s
                out[i, h, p] = _attend(q[i, h, p], k[i, h // group, :n], v[i, h // group, :n])
    return out


class Elem:
    """An element type of the launch forms: its storage, rounding and result tolerance."""

    def __init__(self, name, suffix, to_bits, from_bits, rtol, atol):
        self.name, self.suffix = name, suffix
        self.to_bits, self.from_bits = to_bits, from_bits
        self.rtol, self.atol = rtol, atol

    def store(self, a):
        """`a` rounded to the element type, as its bits (what a device copy holds)."""
        return np.ascontiguousarray(self.to_bits(np.asarray(a, np.float32)))

    def load(self, a):
        return self.from_bits(a).astype(np.float32)

    def empty(self, shape):
        return np.zeros(shape, self.to_bits(np.zeros(1, np.float32)).dtype)

    def __repr__(self):
        return self.name


F32 = Elem("f32", "", lambda a: a.astype(np.float32), lambda a: a, 2e-5, 2e-6)
BF16 = Elem("bf16", "_bf16", f32_to_bf16_bits, bf16_bits_to_f32, 2.0**-7, 3e-2)
FP16 = Elem("fp16", "_fp16", f32_to_fp16_bits, fp16_bits_to_f32, 2.0**-10, 4e-3)
ELEMS = [F32, BF16, FP16]


def paged_append_oracle(kp, vp, k_new, v_new, table, lens):
    """Pools after appending k_new[s], v_new[s] at position lens[s] of sequence s (page
    table[s][pos // page], row pos % page): a copy, so exact in any element type."""
    kp, vp = kp.copy(), vp.copy()
    page = kp.shape[2]
    for s, t in enumerate(lens):
        kp[table[s][t // page], :, t % page] = k_new[s]
        vp[table[s][t // page], :, t % page] = v_new[s]
    return kp, vp
