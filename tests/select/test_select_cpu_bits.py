"""argmax, top-k and top-p CPU forms give the recorded results on a fixed set of inputs:
NaN in first and later places, signed zeros, infinities, ties, every size class of a vector
loop and the vocabulary sizes of real models."""
import os

import numpy as np
import pytest

from helpers.cpu_bits import SIZES, Golden, det_floats, det_uniform, with_specials, with_ties

GOLDEN = Golden(os.path.join(os.path.dirname(__file__), "golden", "cpu_bits.json"))

LENGTHS = SIZES + [32000, 152064]


def rows(seed):
    """(label, 1-D array) pairs."""
    for n in LENGTHS:
        yield f"n{n}", det_floats((n,), seed + n, scale=8.0)
        yield f"n{n}s", with_specials(det_floats((n,), seed + 2 * n, scale=8.0), n, every=5)
        yield f"n{n}t", with_ties((n,), seed + n)
    nan, inf = np.nan, np.inf
    for i, row in enumerate([[nan, 1.0, 2.0], [1.0, nan, 2.0, nan], [-0.0, 0.0, -1.0],
                             [0.0, -0.0, -1.0], [-inf] * 4, [nan] * 3, [2.0, 5.0, nan, 5.0, inf],
                             [nan, 5.0, 5.0, nan, 6.0, -inf], [3.0, 3.0, 3.0]]):
        yield f"row{i}", np.array(row, np.float32)


def test_argmax(tw):
    for label, x in rows(3):
        GOLDEN.check("exact", f"argmax/{label}", tw.argmax_cpu(x))


@pytest.mark.parametrize("shape", [(1, 1), (3, 17), (4, 1000), (2, 4099), (0, 5), (3, 32000)])
def test_argmax_batched(tw, shape):
    for kind, x in [("plain", det_floats(shape, 7)), ("ties", with_ties(shape, 9)),
                    ("specials", with_specials(det_floats(shape, 11), 3, every=3))]:
        GOLDEN.check("exact", f"argmax_batched/{shape}/{kind}",
                     tw.argmax_batched_cpu(x, shape[0], shape[1]))


def test_topk(tw):
    for label, x in rows(13):
        n = x.size
        for k in sorted({0, 1, min(5, n), min(40, n), n if n <= 4099 else 1000}):
            GOLDEN.check("exact", f"topk/{label}/{k}", tw.topk_cpu(x, k))


def probs_of(x):
    e = np.exp(np.clip(np.nan_to_num(x.astype(np.float64), nan=0.0), -30.0, 30.0) / 4.0)
    return (e / e.sum()).astype(np.float32)


@pytest.mark.parametrize("p", [0.1, 0.5, 0.9, 1.0])
def test_topp(tw, p):
    for label, x in rows(17):
        GOLDEN.check("exact", f"topp/{p}/{label}", tw.topp_cpu(probs_of(x), p))
        GOLDEN.check("exact", f"topp/{p}/{label}/raw", tw.topp_cpu(x, p))
    flat = (det_uniform(1000, 19) / 500.0).astype(np.float32)
    GOLDEN.check("exact", f"topp/{p}/flat", tw.topp_cpu(flat, p))
