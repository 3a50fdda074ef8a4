"""The dense CPU forms give the recorded output bits on a fixed set of inputs: special values,
every size class of a vector loop, rows across the 8192-column boundary. A faster CPU
reference must not change a single result bit."""
import os

import numpy as np
import pytest

from helpers.cpu_bits import SIZES, Golden, det_floats, with_nans, with_specials, with_ties

GOLDEN = Golden(os.path.join(os.path.dirname(__file__), "golden", "cpu_bits.json"))

UNARY = {"silu": "libm", "gelu": "libm", "gelu_tanh": "libm", "relu": "exact", "tanh": "libm",
         "sigmoid": "libm"}


def vectors(seed):
    """(label, array) pairs: plain and special-laden vectors of every size, a 2-D, a 0-d and
    an empty array."""
    for n in SIZES:
        yield f"n{n}", det_floats((n,), seed + n, scale=8.0)
        yield f"n{n}s", with_specials(det_floats((n,), seed + 2 * n, scale=8.0), n)
    yield "2d", with_specials(det_floats((3, 5), seed), seed, every=3)
    yield "0d", np.array(1.5, np.float32)
    yield "empty", np.zeros((0, 4), np.float32)


@pytest.mark.parametrize("op", sorted(UNARY))
def test_unary(tw, op):
    for label, x in vectors(11):
        GOLDEN.check(UNARY[op], f"{op}/{label}", getattr(tw, f"{op}_cpu")(x))


@pytest.mark.parametrize("t", [1.0, 0.7, 3.0, 1e-30, float("inf"), 1e-45])
def test_temperature(tw, t):
    for label, x in vectors(13):
        GOLDEN.check("exact", f"temperature/{t!r}/{label}", tw.temperature_cpu(x, t))


@pytest.mark.parametrize("op,kind", [("add", "exact"), ("mul", "exact"), ("swiglu", "libm")])
def test_binary(tw, op, kind):
    fn = getattr(tw, f"{op}_cpu")
    for (label, a), (_, b) in zip(vectors(17), vectors(19)):
        GOLDEN.check(kind, f"{op}/{label}", fn(a, b))
    a, b = with_ties((4, 6), 3), with_specials(det_floats((4, 6), 5), 5, every=2)
    GOLDEN.check(kind, f"{op}/ties", fn(a, b))


ROW_SHAPES = [(1, 1), (1, 7), (3, 17), (4, 64), (2, 1000), (5, 33), (1, 4099), (2, 8192),
              (2, 8193)]


def row_inputs(seed):
    """(label, 2-D array) pairs for the row operations."""
    for shape in ROW_SHAPES:
        tag = "x".join(map(str, shape))
        yield tag, det_floats(shape, seed + shape[1], scale=4.0)
        yield tag + "wide", det_floats(shape, seed + 3 * shape[1], scale=60.0)
        yield tag + "s", with_specials(det_floats(shape, seed + 5 * shape[1]), shape[1], every=11)
        yield tag + "t", with_ties(shape, seed + shape[1])
    ninf, nan, inf = -np.inf, np.nan, np.inf
    yield "rows", np.array([[ninf] * 5, [ninf, 1.0, ninf, 2.0, ninf], [1.0, nan, 2.0, 0.0, 1.0],
                            [1.0, inf, 2.0, 0.0, 1.0], [inf, inf, 0.0, 0.0, 0.0],
                            [3.4e38, 3.4e38, -3.4e38, 0.0, -0.0], [-0.0] * 5, [0.0] * 5],
                           np.float32)
    yield "1d", det_floats((37,), seed)


def test_softmax(tw):
    for label, x in row_inputs(23):
        GOLDEN.check("libm", f"softmax/{label}", tw.softmax_cpu(x))
    GOLDEN.check("libm", "softmax/1x152064", tw.softmax_cpu(det_floats((1, 152064), 29, 10.0)))


@pytest.mark.parametrize("eps", [None, 1e-2])
@pytest.mark.parametrize("residual", [False, True])
def test_rmsnorm(tw, eps, residual):
    for label, x in row_inputs(31):
        cols = x.shape[-1]
        w = det_floats((cols,), 37 + cols, scale=2.0)
        r = with_specials(det_floats(x.shape, 41 + cols), cols, every=13) if residual else None
        kw = {} if eps is None else {"eps": eps}
        GOLDEN.check("exact", f"rmsnorm/{eps}/{residual}/{label}", tw.rmsnorm_cpu(x, w, r, **kw))


@pytest.mark.parametrize("eps", [None, 1e-2])
def test_layernorm(tw, eps):
    for label, x in row_inputs(43):
        cols = x.shape[-1]
        w = det_floats((cols,), 47 + cols, scale=2.0)
        b = det_floats((cols,), 53 + cols, scale=1.0)
        kw = {} if eps is None else {"eps": eps}
        GOLDEN.check("exact", f"layernorm/{eps}/{label}", tw.layernorm_cpu(x, w, b, **kw))


ROPE_SHAPES = [(0, 8), (1, 2), (3, 8), (9, 6), (5, 64), (17, 128), (64, 128)]


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("with_k", [False, True])
@pytest.mark.parametrize("theta,pos", [(10000.0, 0), (10000.1, 7), (500000.0, 100000), (1.0, 3)])
def test_rope(tw, neox, with_k, theta, pos):
    for shape in ROPE_SHAPES:
        tag = "x".join(map(str, shape))
        q = with_specials(det_floats(shape, 59 + shape[1]), shape[0], every=5)
        k = det_floats(shape, 61 + shape[1], scale=3.0) if with_k else None
        GOLDEN.check("libm", f"rope/{neox}/{with_k}/{theta}/{pos}/{tag}",
                     tw.rope_cpu(neox, q, k, theta, pos))


NAN_SHAPES = [(1, 1), (1, 2), (2, 8), (3, 17), (4, 64), (2, 1000)]


def test_nan_signs(tw):
    """NaNs of both signs meeting in one operation keep the sign they had."""
    for shape in NAN_SHAPES:
        tag = "x".join(map(str, shape))
        a, b = with_nans(shape, 83), with_nans(shape, 89, flip=True)
        for op in ("silu", "gelu", "gelu_tanh", "tanh", "sigmoid"):
            GOLDEN.check("libm", f"nan/{op}/{tag}", getattr(tw, f"{op}_cpu")(a))
        GOLDEN.check("exact", f"nan/add/{tag}", tw.add_cpu(a, b))
        GOLDEN.check("exact", f"nan/mul/{tag}", tw.mul_cpu(a, b))
        GOLDEN.check("exact", f"nan/axpy/{tag}", tw.axpy_cpu(a, float("nan"), float("nan")))
        GOLDEN.check("libm", f"nan/swiglu/{tag}", tw.swiglu_cpu(a, b))
        GOLDEN.check("libm", f"nan/softmax/{tag}", tw.softmax_cpu(a))
        w, v = with_nans(shape[1:], 97), with_nans(shape[1:], 101, flip=True)
        GOLDEN.check("exact", f"nan/rmsnorm/{tag}", tw.rmsnorm_cpu(a, w))
        GOLDEN.check("exact", f"nan/rmsnorm_res/{tag}", tw.rmsnorm_cpu(a, w, b))
        GOLDEN.check("exact", f"nan/layernorm/{tag}", tw.layernorm_cpu(a, w, v))
        if shape[1] % 2 == 0:
            for neox in (False, True):
                GOLDEN.check("libm", f"nan/rope/{neox}/{tag}", tw.rope_cpu(neox, a, b, 10000.0, 5))
