"""NumPy model of the selection engine's order: unsigned order of (order-preserving score
bits, ~index), and the float32 running sum of the nucleus."""
import numpy as np

from .sampling_oracle import NAN_NEG  # noqa: F401 (shared NaN with the sign bit set)

NAN_POS = np.uint32(0x7FC00000).view(np.float32)


def key_order(x):
    """Indices of x by descending packed key: score descending with -0 below +0, a NaN
    ranked by its bits, equal scores by lower index."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    b = x.view(np.uint32).astype(np.uint64)
    high = np.where(b >> 31 == 0, b | 0x80000000, (~b) & 0xFFFFFFFF)
    idx = np.arange(x.size, dtype=np.uint64)
    keys = (high << np.uint64(32)) | ((~idx) & np.uint64(0xFFFFFFFF))
    return np.argsort(keys, kind="stable")[::-1]


def nucleus_count(sorted_vals, p):
    """First m whose float32 running sum reaches p, or all of them."""
    csum = np.cumsum(np.asarray(sorted_vals, dtype=np.float32), dtype=np.float32)
    hit = np.nonzero(csum >= np.float32(p))[0]
    return int(hit[0]) + 1 if hit.size else len(sorted_vals)


def same_bits(a, b):
    return np.array_equal(np.asarray(a, np.float32).view(np.uint32), np.asarray(b, np.float32).view(np.uint32))
