"""Elementwise operators: activations, temperature, add, mul and SwiGLU in their CPU,
staged and launch (f32 and bf16) forms."""
import math

import numpy as np
import pytest

from helpers import F32_EPS, bf16_bits_to_f32, bf16_ulp, capture, device_memory, f32_to_bf16_bits

UNARY = ["silu", "gelu", "gelu_tanh", "relu", "tanh", "sigmoid"]
BINARY = ["add", "mul", "swiglu"]

# --------------------------------------------------------------------------------------
# Independent float64 oracles.

_erf = np.vectorize(math.erf, otypes=[np.float64])


def _silu64(x):
    with np.errstate(over="ignore", invalid="ignore"):
        return x / (1.0 + np.exp(-x))


ORACLE = {
    "silu": _silu64,
    "gelu": lambda x: 0.5 * x * (1.0 + _erf(x / math.sqrt(2.0))),
    "gelu_tanh": lambda x: 0.5 * x * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (x + 0.044715 * x**3))),
    "relu": lambda x: np.where(x > 0, x, 0.0),
    "tanh": np.tanh,
    "sigmoid": lambda x: 1.0 / (1.0 + np.exp(-x)),
    "add": lambda a, b: a + b,
    "mul": lambda a, b: a * b,
    "swiglu": lambda a, b: _silu64(a) * b,
}


def oracle_tolerance(op, x, ref):
    """Absolute tolerance per element: a few f32 ulps of the result, plus, for the GELU
    forms, the cancellation in erf(y) + 1 and tanh(v) + 1 for negative x (a few ulps of 1
    scaled by |x| / 2)."""
    tol = 8 * F32_EPS * np.abs(ref) + 1e-37
    if op in ("gelu", "gelu_tanh"):
        tol = tol + 4 * F32_EPS * 0.5 * np.abs(x)
    return tol


def sample(n, seed=0, lo=-8.0, hi=8.0):
    return np.random.default_rng(seed).uniform(lo, hi, n).astype(np.float32)


SPECIALS = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 3.5, -3.5, 1e-30, -1e-30,
                     88.0, -88.0, 100.0, -100.0, 1e-42], dtype=np.float32)


def call_cpu(tw, op, *args):
    return getattr(tw, op + "_cpu")(*args)


def assert_same_values(got, expected):
    """Equal values with equal signs of zero; NaN where expected is NaN."""
    got = np.asarray(got, dtype=np.float32)
    expected = np.asarray(expected, dtype=np.float32)
    assert got.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(got[~nan], expected[~nan])
    np.testing.assert_array_equal(np.signbit(got[~nan]), np.signbit(expected[~nan]))


def assert_close(got, ref, tol):
    """NaN where ref is NaN, equal infinities, finite values within tol (per element)."""
    got, ref = np.asarray(got), np.asarray(ref)
    tol = np.broadcast_to(tol, ref.shape)
    nan = np.isnan(ref)
    np.testing.assert_array_equal(np.isnan(got), nan)
    inf = np.isinf(ref)
    np.testing.assert_array_equal(got[inf], ref[inf])
    fin = ~nan & ~inf
    err = np.abs(got[fin].astype(np.float64) - ref[fin].astype(np.float64))
    bad = err > tol[fin]
    assert not bad.any(), (got[fin][bad][:5], ref[fin][bad][:5])


# --------------------------------------------------------------------------------------
# CPU references against the float64 oracle.


@pytest.mark.parametrize("op", UNARY)
def test_unary_cpu_matches_float64_oracle(tw, op):
    x = np.concatenate([np.linspace(-12, 12, 481, dtype=np.float32), sample(300, seed=1),
                        sample(100, seed=2, lo=-1e-3, hi=1e-3)])
    got = call_cpu(tw, op, x)
    assert got.dtype == np.float32 and got.shape == x.shape
    ref = ORACLE[op](x.astype(np.float64))
    err = np.abs(got.astype(np.float64) - ref)
    assert np.all(err <= oracle_tolerance(op, x.astype(np.float64), ref)), \
        x[np.argmax(err - oracle_tolerance(op, x.astype(np.float64), ref))]


@pytest.mark.parametrize("op", BINARY)
def test_binary_cpu_matches_float64_oracle(tw, op):
    a = sample(500, seed=3, lo=-10, hi=10)
    b = sample(500, seed=4, lo=-10, hi=10)
    got = call_cpu(tw, op, a, b)
    ref = ORACLE[op](a.astype(np.float64), b.astype(np.float64))
    if op in ("add", "mul"):
        # One IEEE operation: the correctly rounded float64 result.
        np.testing.assert_array_equal(got, ref.astype(np.float32))
    else:
        err = np.abs(got.astype(np.float64) - ref)
        assert np.all(err <= 8 * F32_EPS * np.abs(ref) + 1e-37)


@pytest.mark.parametrize("t", [0.7, 1.0, 3.0, 1e-3, 1e30])
def test_temperature_cpu_is_correctly_rounded_quotient(tw, t):
    x = np.concatenate([sample(200, seed=5), SPECIALS])
    t32 = np.float32(t)
    with np.errstate(all="ignore"):
        expected = x / t32
    assert_same_values(tw.temperature_cpu(x, t), expected)


# --------------------------------------------------------------------------------------
# Special values, by definition of each formula. Each row: op, inputs, expected results.

NAN, INF = np.nan, np.inf
SPECIAL_CASES = [
    ("relu", [NAN, -0.0, 0.0, INF, -INF, -1e-42, 1e-42, 2.5], [0.0, 0.0, 0.0, INF, 0.0, 0.0, 1e-42, 2.5]),
    ("silu", [-INF, INF, -100.0, -0.0, 0.0, NAN], [NAN, INF, -0.0, -0.0, 0.0, NAN]),
    ("sigmoid", [-INF, INF, 0.0, -0.0, NAN], [0.0, 1.0, 0.5, 0.5, NAN]),
    ("gelu", [-INF, INF, -10.0, -0.0, 0.0, NAN], [NAN, INF, -0.0, -0.0, 0.0, NAN]),
    ("gelu_tanh", [-INF, INF, -10.0, -0.0, 0.0, NAN], [NAN, INF, -0.0, -0.0, 0.0, NAN]),
    ("tanh", [-INF, INF, -0.0, 0.0, NAN, 20.0], [-1.0, 1.0, -0.0, 0.0, NAN, 1.0]),
]
BINARY_SPECIAL_CASES = [
    ("add", [INF, -0.0, -0.0, NAN, 3e38], [-INF, -0.0, 0.0, 1.0, 3e38], [NAN, -0.0, 0.0, NAN, INF]),
    ("mul", [0.0, -0.0, INF, NAN, 1e30], [INF, 1.0, -2.0, 0.0, 1e30], [NAN, -0.0, -INF, NAN, INF]),
    ("swiglu", [-INF, INF, INF, -100.0, 0.0, NAN], [1.0, 2.0, 0.0, 1.0, 5.0, 1.0],
     [NAN, INF, NAN, -0.0, 0.0, NAN]),
]


@pytest.mark.parametrize("op,x,expected", SPECIAL_CASES, ids=[c[0] for c in SPECIAL_CASES])
def test_unary_special_values_cpu(tw, op, x, expected):
    assert_same_values(call_cpu(tw, op, np.array(x, np.float32)), expected)


@pytest.mark.parametrize("op,a,b,expected", BINARY_SPECIAL_CASES,
                         ids=[c[0] for c in BINARY_SPECIAL_CASES])
def test_binary_special_values_cpu(tw, op, a, b, expected):
    assert_same_values(call_cpu(tw, op, np.array(a, np.float32), np.array(b, np.float32)), expected)


def test_temperature_special_values_cpu(tw):
    x = np.array([1.5, -1.5, 0.0, -0.0, 3e38, -7.0], np.float32)
    assert_same_values(tw.temperature_cpu(x, float("inf")), [0.0, -0.0, 0.0, -0.0, 0.0, -0.0])
    assert_same_values(tw.temperature_cpu(SPECIALS, 1.0), SPECIALS)


# --------------------------------------------------------------------------------------
# CPU forms: argument checks and shapes.


@pytest.mark.parametrize("t", [0.0, -1.0, float("nan"), 1e-50, float("-inf")])
@pytest.mark.parametrize("n", [0, 3])
def test_temperature_cpu_rejects_non_positive_t(tw, t, n):
    with pytest.raises(ValueError, match=r"^temperature must be > 0$"):
        tw.temperature_cpu(np.ones(n, np.float32), t)


@pytest.mark.parametrize("op", ["add", "mul"])
def test_add_mul_cpu_compare_sizes_not_shapes(tw, op):
    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.arange(6, dtype=np.float32).reshape(3, 2) + 0.5
    got = call_cpu(tw, op, a, b)
    assert got.shape == (2, 3)
    np.testing.assert_array_equal(got, ORACLE[op](a.ravel(), b.ravel()).reshape(2, 3))
    with pytest.raises(ValueError, match=rf"^{op}: inputs must have the same size$"):
        call_cpu(tw, op, np.ones(6, np.float32), np.ones(5, np.float32))


@pytest.mark.parametrize("gate_shape,up_shape", [((2, 3), (6,)), ((3,), (4,)), ((0, 3), (3, 0))])
def test_swiglu_cpu_compares_shapes(tw, gate_shape, up_shape):
    with pytest.raises(ValueError, match=r"^gate and up must have the same shape$"):
        tw.swiglu_cpu(np.ones(gate_shape, np.float32), np.ones(up_shape, np.float32))


@pytest.mark.parametrize("shape", [(), (0,), (0, 4), (3, 0, 2), (2, 3, 4)])
def test_cpu_forms_keep_shape(tw, shape):
    x = np.full(shape, 0.25, np.float32)
    for op in UNARY:
        got = call_cpu(tw, op, x)
        assert got.shape == shape and got.dtype == np.float32
    assert tw.temperature_cpu(x, 0.5).shape == shape
    for op in BINARY:
        assert call_cpu(tw, op, x, x).shape == shape


def test_cpu_forms_convert_input_and_return_new_array(tw):
    x64 = np.array([[-1.0, 0.5], [2.0, -3.0]])
    got = tw.silu_cpu(x64)
    assert got.dtype == np.float32 and got.shape == (2, 2)
    np.testing.assert_array_equal(got, tw.silu_cpu(x64.astype(np.float32)))
    np.testing.assert_array_equal(tw.relu_cpu([[-1, 2]]), [[0.0, 2.0]])
    x = np.array([1.0, -2.0], np.float32)
    out = tw.relu_cpu(x)
    assert not np.shares_memory(out, x)
    np.testing.assert_array_equal(x, [1.0, -2.0])


# --------------------------------------------------------------------------------------
# Device forms.

GUARD = 8  # elements past the end of every output that must stay untouched
SENTINEL_F32 = np.float32(-12345.5)
SENTINEL_BF16 = np.uint16(0xDEAD)


def launch_fn(tw, op, bf16):
    return getattr(tw, f"{op}_launch_bf16" if bf16 else f"{op}_launch")


class Placed:
    """A device copy of `values` starting offset_bytes past a 64-byte boundary (allocations
    are 256-byte aligned), followed by GUARD sentinel elements; `ptr` addresses its first
    element, `get()` returns it and the guard."""

    def __init__(self, dev, values, dtype, offset_bytes):
        self.offset, self.dtype = offset_bytes, np.dtype(dtype)
        host = np.zeros(offset_bytes + (len(values) + GUARD) * self.dtype.itemsize, np.uint8)
        typed = host[offset_bytes:].view(dtype)
        typed[:len(values)] = values
        typed[len(values):] = SENTINEL_BF16 if dtype == np.uint16 else SENTINEL_F32
        self.buf = dev.upload(host)
        self.ptr = self.buf.ptr + offset_bytes

    def get(self):
        return self.buf.get()[self.offset:].view(self.dtype)


def place(dev, values, dtype, offset_bytes):
    return Placed(dev, values, dtype, offset_bytes)


def run_launch(tw, op, inputs, offsets, bf16=False, t=None, in_place=False):
    """Runs the launch form of `op` on copies of `inputs` placed at `offsets` (bytes past a
    64-byte boundary; one per input, then one for out). Returns the n results and checks that
    nothing past them was written."""
    dtype = np.uint16 if bf16 else np.float32
    n = len(inputs[0])
    with device_memory() as dev:
        bufs = [place(dev, v, dtype, off) for v, off in zip(inputs, offsets)]
        if in_place:
            out = bufs[0]
        else:
            out = place(dev, np.full(n, SENTINEL_BF16 if bf16 else SENTINEL_F32, dtype), dtype, offsets[-1])
        args = [b.ptr for b in bufs] + [out.ptr, n]
        if t is not None:
            args.append(t)
        launch_fn(tw, op, bf16)(*args)
        dev.synchronize()
        out = out.get()
    tail = out[n:]
    if bf16:
        assert np.all(tail == SENTINEL_BF16)
    else:
        assert np.all(tail.view(np.uint32) == SENTINEL_F32.view(np.uint32))
    return out[:n].copy()


def inputs_for(op, n, seed=0, bf16=False):
    count = 1 if op in UNARY or op == "temperature" else 2
    vals = []
    for k in range(count):
        v = sample(n, seed=seed + k)
        v[: min(n, len(SPECIALS))] = SPECIALS[: min(n, len(SPECIALS))][::(1 if k == 0 else -1)]
        vals.append(f32_to_bf16_bits(v) if bf16 else v)
    return vals


def kernel_launches(hooks):
    return {name: c["launches"] for name, c in hooks.kernel_counts().items() if c["launches"]}


# Path table: element type, op, n, byte offsets (inputs..., out), launches made by the call.
F4, F1 = "(unary_f4_kernel<Op>)", "(unary_f1_kernel<float, Op>)"
BF4 = "(binary_f4_kernel<Op>)"
BF1 = "(binary_f1_kernel<float, Op>)"
U8, U4, U1 = "(unary_b16x8_kernel<Op>)", "(unary_b16x4_kernel<Op>)", "(unary_f1_kernel<__nv_bfloat16, Op>)"
B8, B4, B1 = "(binary_b16x8_kernel<Op>)", "(binary_b16x4_kernel<Op>)", "(binary_f1_kernel<__nv_bfloat16, Op>)"
PATHS = [
    # f32 unary
    (False, "silu", 7, (0, 0), {F1: 1}),
    (False, "silu", 8, (0, 0), {F4: 1}),
    (False, "gelu", 11, (0, 0), {F4: 1, F1: 1}),
    (False, "tanh", 1003, (16, 32), {F4: 1, F1: 1}),
    (False, "relu", 1000, (0, 4), {F1: 1}),
    (False, "sigmoid", 1000, (12, 0), {F1: 1}),
    (False, "gelu_tanh", 4, (0, 0), {F1: 1}),
    # f32 binary
    (False, "add", 11, (0, 0, 0), {BF4: 1, BF1: 1}),
    (False, "mul", 64, (0, 4, 0), {BF1: 1}),
    (False, "swiglu", 66, (16, 48, 0), {BF4: 1, BF1: 1}),
    (False, "swiglu", 66, (0, 0, 8), {BF1: 1}),
    # bf16 unary
    (True, "silu", 15, (0, 0), {U1: 1}),
    (True, "gelu", 16, (0, 0), {U4: 1}),
    (True, "tanh", 31, (0, 0), {U4: 1, U1: 1}),
    (True, "relu", 32, (0, 0), {U8: 1}),
    (True, "sigmoid", 45, (0, 0), {U8: 1, U1: 1}),
    (True, "gelu_tanh", 100, (8, 0), {U4: 1}),
    (True, "silu", 103, (0, 24), {U4: 1, U1: 1}),
    (True, "silu", 100, (2, 0), {U1: 1}),
    (True, "relu", 100, (0, 6), {U1: 1}),
    # bf16 binary
    (True, "add", 45, (0, 0, 0), {B8: 1, B1: 1}),
    (True, "mul", 64, (0, 8, 0), {B4: 1}),
    (True, "swiglu", 64, (0, 0, 2), {B1: 1}),
    (True, "swiglu", 31, (16, 16, 16), {B4: 1, B1: 1}),
]


def _path_id(row):
    bf16, op, n, offs, _ = row
    return f"{'bf16' if bf16 else 'f32'}-{op}-n{n}-off{'_'.join(map(str, offs))}"


def scalar_offsets(bf16, count):
    # Two bytes off any 4-byte boundary forces the scalar path for bf16; four bytes for f32.
    return (2 if bf16 else 4,) * count


@pytest.mark.parametrize("row", PATHS, ids=[_path_id(r) for r in PATHS])
def test_vector_paths_are_selected_and_bit_identical(tw, device_hooks, row):
    hooks = device_hooks
    bf16, op, n, offsets, expected = row
    inputs = inputs_for(op, n, seed=n, bf16=bf16)
    got = run_launch(tw, op, inputs, offsets, bf16=bf16)
    if hooks:
        assert kernel_launches(hooks) == expected

    # The scalar path over the same data gives the same bits, and so does an in-place call.
    scalar = run_launch(tw, op, inputs, scalar_offsets(bf16, len(offsets)), bf16=bf16)
    np.testing.assert_array_equal(got.view(np.uint16 if bf16 else np.uint32),
                                  scalar.view(np.uint16 if bf16 else np.uint32))
    if hooks:
        hooks.reset_counters()
    in_place = run_launch(tw, op, inputs, offsets, bf16=bf16, in_place=True)
    if hooks and offsets[0] % 16 == offsets[-1] % 16:  # out takes the first input's alignment
        assert kernel_launches(hooks) == expected
    np.testing.assert_array_equal(got.view(np.uint16 if bf16 else np.uint32),
                                  in_place.view(np.uint16 if bf16 else np.uint32))


@pytest.mark.parametrize("op", BINARY)
def test_binary_in_place_on_second_operand(tw, device_hooks, dev, op):
    a, b = inputs_for(op, 203, seed=9)
    ref = run_launch(tw, op, [a, b], (0, 0, 0))
    bufs = [place(dev, a, np.float32, 0), place(dev, b, np.float32, 0)]
    launch_fn(tw, op, False)(bufs[0].ptr, bufs[1].ptr, bufs[1].ptr, 203)
    dev.synchronize()
    np.testing.assert_array_equal(bufs[1].get()[:203].view(np.uint32), ref.view(np.uint32))


# --------------------------------------------------------------------------------------
# The three forms agree.


def staged_and_launch(tw, op, inputs, t=None):
    extra = () if t is None else (t,)
    staged = getattr(tw, op)(*inputs, *extra)
    launched = run_launch(tw, op, [v.ravel() for v in inputs], (0,) * (len(inputs) + 1), t=t)
    return staged, launched.reshape(staged.shape)


@pytest.mark.parametrize("op", UNARY + BINARY)
def test_forms_agree_f32(tw, device_hooks, op):
    shape = (5, 41)
    inputs = [v.reshape(shape) for v in inputs_for(op, 205, seed=11)]
    cpu = call_cpu(tw, op, *inputs)
    staged, launched = staged_and_launch(tw, op, inputs)
    assert staged.dtype == np.float32 and staged.shape == shape
    # The staged form runs the same launcher: identical bits.
    np.testing.assert_array_equal(staged.view(np.uint32), launched.view(np.uint32))
    if op in ("add", "mul", "relu"):
        assert_same_values(staged, cpu)
    else:
        x = inputs[0].astype(np.float64)
        assert_close(staged, cpu, oracle_tolerance(op, x, cpu.astype(np.float64)))


@pytest.mark.parametrize("t", [0.5, 0.7, 2.0, 1e-20, float("inf")])
def test_temperature_forms_agree(tw, device_hooks, t):
    x = inputs_for("temperature", 203, seed=12)[0]
    cpu = tw.temperature_cpu(x, t)
    staged, launched = staged_and_launch(tw, "temperature", [x], t=t)
    np.testing.assert_array_equal(staged.view(np.uint32), launched.view(np.uint32))
    # The device multiplies by a rounded 1/t: within one rounding of the quotient.
    assert_close(staged, cpu, 2 * F32_EPS * np.abs(cpu.astype(np.float64)) + 1e-44)


def test_temperature_by_one_half_doubles_exactly(tw, device_hooks):
    x = sample(37, seed=13)
    got = run_launch(tw, "temperature", [x], (0, 0), t=0.5)
    np.testing.assert_array_equal(got, x * np.float32(2))
    np.testing.assert_array_equal(tw.temperature(x, 1.0).view(np.uint32), x.view(np.uint32))


@pytest.mark.parametrize("op,x,expected", SPECIAL_CASES, ids=[c[0] for c in SPECIAL_CASES])
def test_unary_special_values_on_device(tw, device_hooks, op, x, expected):
    x = np.array(x, np.float32)
    assert_same_values(getattr(tw, op)(x), expected)
    # Every path, also the bf16 one (all these values are exact in bf16).
    for offs in [(0, 0), (4, 0)]:
        assert_same_values(run_launch(tw, op, [np.tile(x, 4)], offs), np.tile(expected, 4))
    got = run_launch(tw, op, [f32_to_bf16_bits(np.tile(x, 8))], (0, 0), bf16=True)
    exp = bf16_bits_to_f32(f32_to_bf16_bits(np.tile(np.array(expected, np.float32), 8)))
    assert_same_values(bf16_bits_to_f32(got), exp)


@pytest.mark.parametrize("op,a,b,expected", BINARY_SPECIAL_CASES,
                         ids=[c[0] for c in BINARY_SPECIAL_CASES])
def test_binary_special_values_on_device(tw, device_hooks, op, a, b, expected):
    a, b = np.array(a, np.float32), np.array(b, np.float32)
    assert_same_values(getattr(tw, op)(a, b), expected)
    got = run_launch(tw, op, [np.tile(a, 8), np.tile(b, 8)], (0, 0, 0))
    assert_same_values(got, np.tile(expected, 8))


# --------------------------------------------------------------------------------------
# bf16 launch forms against the f32 CPU reference on the widened inputs.


@pytest.mark.parametrize("op", UNARY + BINARY)
@pytest.mark.parametrize("n,offset", [(203, 0), (203, 8), (61, 2)])
def test_bf16_matches_f32_reference(tw, device_hooks, op, n, offset):
    bits = inputs_for(op, n, seed=21 + n, bf16=True)
    got = bf16_bits_to_f32(run_launch(tw, op, bits, (offset,) * (len(bits) + 1), bf16=True))
    widened = [bf16_bits_to_f32(v) for v in bits]
    ref = call_cpu(tw, op, *widened)
    with np.errstate(all="ignore"):
        tol = 0.5 * bf16_ulp(ref) + oracle_tolerance(op, widened[0].astype(np.float64), ref.astype(np.float64))
    assert_close(got, ref, tol)
    # Narrowed once: every result is itself a bf16 value.
    nan = np.isnan(got)
    assert np.all(bf16_bits_to_f32(f32_to_bf16_bits(got))[~nan] == got[~nan])


def test_bf16_results_round_to_nearest_even(tw, device_hooks):
    # Sums exact in f32 that fall on, above and below bf16 halfway points.
    a = np.array([1.0, 1.0 + 2.0**-7, 1.0, 1.0 + 2.0**-7, 3e38, np.nan, -3e38, 1.0], np.float32)
    b = np.array([2.0**-8, 2.0**-8, 2.0**-8 + 2.0**-14, 2.0**-8 - 2.0**-15, 3e38, 1.0, -3e38, -1.0],
                 np.float32)
    expected = np.array([1.0, 1.0 + 2.0**-6, 1.0 + 2.0**-7, 1.0 + 2.0**-7, np.inf, np.nan, -np.inf, 0.0],
                        np.float32)
    bits_a, bits_b = f32_to_bf16_bits(np.tile(a, 5)), f32_to_bf16_bits(np.tile(b, 5))
    # The inputs are exact bf16 values.
    np.testing.assert_array_equal(bf16_bits_to_f32(bits_b)[:4], b[:4])
    for offs in [(0, 0, 0), (8, 8, 8), (2, 2, 2)]:
        got = bf16_bits_to_f32(run_launch(tw, "add", [bits_a, bits_b], offs, bf16=True))
        assert_same_values(got, np.tile(expected, 5))


# --------------------------------------------------------------------------------------
# Staged forms: checks, empty inputs and device traffic.

STAGED_ONE = UNARY + ["temperature"]


def call_staged(tw, op, *arrays):
    return getattr(tw, op)(*arrays, *((0.5,) if op == "temperature" else ()))


def device_traffic(hooks):
    c = hooks.counters()
    return {k: c[k] for k in ("launches", "mallocs", "copies", "device_syncs", "stream_syncs")}


NO_TRAFFIC = {"launches": 0, "mallocs": 0, "copies": 0, "device_syncs": 0, "stream_syncs": 0}

SHAPE_ERRORS = [
    ("add", (2, 3), (3, 2), "inputs must have the same shape"),
    ("add", (6,), (1, 6), "inputs must have the same shape"),
    ("add", (0, 3), (3, 0), "inputs must have the same shape"),
    ("mul", (2, 3), (3, 2), "inputs must have the same shape"),
    ("mul", (), (1,), "inputs must have the same shape"),
    ("swiglu", (2, 3), (6,), "gate and up must have the same shape"),
    ("swiglu", (0, 3), (3, 0), "gate and up must have the same shape"),
]


@pytest.mark.parametrize("op,sa,sb,message", SHAPE_ERRORS)
def test_staged_binary_compares_shapes_before_anything(tw, device_hooks, op, sa, sb, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        getattr(tw, op)(np.ones(sa, np.float32), np.ones(sb, np.float32))
    if device_hooks:
        assert device_traffic(device_hooks) == NO_TRAFFIC


@pytest.mark.parametrize("t", [0.0, -1.0, float("nan"), 1e-50])
@pytest.mark.parametrize("n", [0, 5])
def test_staged_temperature_rejects_non_positive_t(tw, device_hooks, t, n):
    with pytest.raises(ValueError, match=r"^temperature must be > 0$"):
        tw.temperature(np.ones(n, np.float32), t)
    if device_hooks:
        assert device_traffic(device_hooks) == NO_TRAFFIC


@pytest.mark.parametrize("shape", [(0,), (0, 4), (2, 0, 3)])
def test_empty_staged_inputs_make_no_device_call(tw, device_hooks, shape):
    x = np.ones(shape, np.float32)
    for op in STAGED_ONE:
        got = call_staged(tw, op, x)
        assert got.shape == shape and got.dtype == np.float32
    for op in BINARY:
        assert getattr(tw, op)(x, x).shape == shape
    if device_hooks:
        assert device_traffic(device_hooks) == NO_TRAFFIC


def test_zero_dim_and_converted_inputs(tw, device_hooks):
    x = np.array(-1.5, np.float32)
    for op in STAGED_ONE:
        got = call_staged(tw, op, x)
        assert got.shape == () and got.dtype == np.float32
    assert tw.add(x, x).shape == ()
    assert_same_values(tw.relu([[-1.0, 2.0]]), [[0.0, 2.0]])
    got = tw.mul(np.array([1.5, 2.0]), [2, 3])
    assert got.dtype == np.float32
    assert_same_values(got, [3.0, 6.0])


@pytest.mark.parametrize("op,buffers,copies_in", [("silu", 2, 1), ("temperature", 2, 1),
                                                  ("add", 3, 2), ("swiglu", 3, 2)])
def test_staged_call_traffic(tw, clean_device, op, buffers, copies_in):
    x = sample(37, seed=31)
    live = clean_device.counters()["live_bytes"]
    args = (x,) * (1 if op in STAGED_ONE else 2)
    out = call_staged(tw, op, *args)
    c = clean_device.counters()
    assert (c["mallocs"], c["frees"]) == (buffers, buffers)
    assert (c["copies_h2d"], c["copies_d2h"], c["device_syncs"]) == (copies_in, 1, 1)
    assert c["bytes_h2d"] == copies_in * 37 * 4 and c["bytes_d2h"] == 37 * 4
    assert c["live_bytes"] == live
    assert not np.shares_memory(out, x)


def test_add_of_one_array_twice_doubles_it(tw, device_hooks):
    x = sample(50, seed=32)
    np.testing.assert_array_equal(tw.add(x, x), x * np.float32(2))
    np.testing.assert_array_equal(tw.mul(x, x), x * x)
    if device_hooks:
        assert device_hooks.counters()["mallocs"] == 6


# Failure injected into a staged call: kind, which call of that kind, operation, message.
STAGED_FAULTS = [
    ("malloc", 1, "silu", "cudaMalloc failed"),
    ("malloc", 2, "silu", "cudaMalloc failed"),
    ("malloc", 3, "add", "cudaMalloc failed"),
    ("memcpy", 1, "gelu", "H2D copy failed"),
    ("memcpy", 2, "temperature", "D2H copy failed"),
    ("memcpy", 2, "mul", "H2D copy failed"),
    ("memcpy", 3, "swiglu", "D2H copy failed"),
    ("launch", 1, "tanh", "elementwise kernel launch"),
    ("launch", 1, "swiglu", "elementwise kernel launch"),
    ("device_sync", 1, "sigmoid", "elementwise kernel failed"),
    ("device_sync", 1, "add", "elementwise kernel failed"),
]


@pytest.mark.parametrize("kind,nth,op,label", STAGED_FAULTS)
def test_staged_failures_report_and_free_buffers(tw, clean_device, kind, nth, op, label):
    x = sample(45, seed=33)  # 45: the launch makes a vector and a remainder launch
    code = clean_device.cudaErrorLaunchFailure if kind == "device_sync" else clean_device.cudaErrorMemoryAllocation
    live = clean_device.counters()["live_bytes"]
    clean_device.inject_failure(kind, code, nth=nth)
    args = (x,) * (1 if op in STAGED_ONE else 2)
    with pytest.raises(RuntimeError) as info:
        call_staged(tw, op, *args)
    assert str(info.value) == f"{label}: {clean_device.error_string(code)}"
    c = clean_device.counters()
    assert c["live_bytes"] == live and c["frees"] == c["mallocs"]
    # The error was read and cleared: the next call succeeds.
    clean_device.clear_failures()
    assert clean_device.peek_last_error() == 0
    np.testing.assert_array_equal(call_staged(tw, op, *args), call_staged(tw, op, *args))


def test_staged_kernel_fault_surfaces_at_synchronisation(tw, clean_device):
    clean_device.post_async_error(clean_device.cudaErrorIllegalAddress, sticky=False)
    live = clean_device.counters()["live_bytes"]
    with pytest.raises(RuntimeError, match=r"^H2D copy failed: "):
        tw.silu(sample(10))
    c = clean_device.counters()
    assert c["live_bytes"] == live and c["frees"] == c["mallocs"] == 2


# --------------------------------------------------------------------------------------
# Launch forms: counts, pointer conversion, checks, streams.

LAUNCH_FORMS = ([(op, False) for op in UNARY + BINARY + ["temperature"]]
                + [(op, True) for op in UNARY + BINARY])


def launch_args(op, ptrs, n, stream=0):
    count = 1 if op in STAGED_ONE else 2
    args = list(ptrs[:count]) + [ptrs[-1], n]
    if op == "temperature":
        args.append(2.0)
    return args + [stream]


@pytest.mark.parametrize("op,bf16", LAUNCH_FORMS)
def test_launch_with_no_elements_does_nothing(tw, device_hooks, dev, op, bf16):
    hooks = device_hooks
    # -1.5 is no fixed point of any of these operations, in f32 or in its bf16 halves.
    buf = dev.upload(np.full(16, -1.5, np.float32))
    if hooks:  # An unrelated error left pending by another call stays pending.
        hooks.inject_failure("malloc", hooks.cudaErrorMemoryAllocation)
        with pytest.raises(hooks.CudaError):
            hooks.malloc(16)
    for n in (0, -1, -(2**63)):
        assert launch_fn(tw, op, bf16)(*launch_args(op, [buf.ptr] * 3, n)) is None
    if hooks:
        assert hooks.counters()["launches"] == 0
        assert hooks.get_last_error() == hooks.cudaErrorMemoryAllocation
    dev.synchronize()
    assert np.all(buf.get() == -1.5)


@pytest.mark.parametrize("op,bf16", LAUNCH_FORMS)
def test_launch_failure_is_reported_once_and_cleared(tw, clean_device, dev, op, bf16):
    buf = dev.zeros(64, np.float32)
    clean_device.inject_failure("launch", clean_device.cudaErrorLaunchOutOfResources)
    label = "elementwise bf16 kernel launch" if bf16 else "elementwise kernel launch"
    with pytest.raises(RuntimeError) as info:
        launch_fn(tw, op, bf16)(*launch_args(op, [buf.ptr] * 3, 45))
    assert str(info.value) == f"{label}: {clean_device.error_string(clean_device.cudaErrorLaunchOutOfResources)}"
    assert clean_device.peek_last_error() == 0


TOO_BIG, NEGATIVE = "too big|too large", "negative"
# Pointer arguments in Python order (inputs..., out); the error expected is the one of the
# pointer converted first, going from out back to the first input.
POINTER_ORDER = [
    ("silu", False, ["NEG", "BIG"], TOO_BIG),
    ("relu", True, ["BIG", "NEG"], NEGATIVE),
    ("temperature", False, ["NEG", "BIG"], TOO_BIG),
    ("add", False, ["NEG", "BIG", "OK"], TOO_BIG),
    ("swiglu", True, ["BIG", "NEG", "OK"], NEGATIVE),
    ("mul", False, ["BIG", "OK", "NEG"], NEGATIVE),
]


@pytest.mark.parametrize("op,bf16,kinds,message", POINTER_ORDER)
def test_launch_pointers_convert_from_last_to_first(tw, device_hooks, dev, op, bf16, kinds, message):
    good = dev.zeros(8, np.float32).ptr
    ptrs = [{"NEG": -1, "BIG": 2**64, "OK": good}[k] for k in kinds]
    with pytest.raises(OverflowError, match=message):
        launch_fn(tw, op, bf16)(*launch_args(op, ptrs, 8))
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


@pytest.mark.parametrize("t", [0.0, -2.0, float("nan"), 1e-50])
def test_temperature_launch_checks_t_before_pointers(tw, device_hooks, t):
    for ptrs, n in [((-1, -1), 8), ((0, 0), 0), ((0, 0), -3)]:
        with pytest.raises(ValueError, match=r"^temperature must be > 0$"):
            tw.temperature_launch(ptrs[0], ptrs[1], n, t)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


LIMIT = 256 * (2**31 - 1)  # units one launch grid covers


@pytest.mark.parametrize("op,bf16,n,offset", [
    ("silu", False, LIMIT + 1, 4),          # scalar path
    ("silu", False, 4 * (LIMIT + 1), 0),    # 4-wide path
    ("add", False, 2**63 - 1, 4),
    ("gelu", True, 8 * (LIMIT + 1), 0),     # 8-wide bf16 path
    ("mul", True, 4 * (LIMIT + 1), 8),      # 4-wide bf16 path
    ("tanh", True, 2**40, 2),
    ("temperature", False, 2**45, 0),
])
def test_launch_too_large_for_one_grid_is_rejected(tw, device_hooks, dev, op, bf16, n, offset):
    buf = place(dev, np.zeros(8, np.float32), np.float32, offset)
    with pytest.raises(ValueError, match=r"^n is too large for one elementwise launch"):
        launch_fn(tw, op, bf16)(*launch_args(op, [buf.ptr] * 3, n))
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0
        assert device_hooks.peek_last_error() == 0


def test_launch_enqueues_on_the_given_stream_without_waiting(tw, device_hooks, dev):
    hooks = device_hooks
    s = dev.stream()
    x = sample(100, seed=41)
    dx, out = dev.upload(x), dev.zeros(100, np.float32)
    if hooks:
        hooks.set_deferred(True)
    try:
        tw.silu_launch(dx.ptr, out.ptr, 100, stream=s)
        tw.temperature_launch(out.ptr, out.ptr, 100, 0.25, s)
        if hooks:
            assert np.all(out.get() == 0)  # enqueued, not waited for
        dev.synchronize(s)
    finally:
        if hooks:
            hooks.set_deferred(False)
    np.testing.assert_array_equal(out.get(), tw.silu(x) * np.float32(4))
    if hooks:
        assert hooks.counters()["device_syncs"] == 1  # the staged silu's only


def test_launch_forms_can_be_captured_into_a_graph(tw, device_hooks, dev):
    s = dev.stream()
    a, b = sample(70, seed=42), sample(70, seed=43)
    da, db, out = dev.upload(a), dev.upload(b), dev.zeros(70, np.float32)
    with capture(dev, s) as captured:
        tw.swiglu_launch(da.ptr, db.ptr, out.ptr, 70, s)
    g = captured.graph
    assert np.all(out.get() == 0)  # captured, not run
    x = dev.graph_instantiate(g)
    dev.graph_launch(x, s)
    dev.stream_synchronize(s)
    np.testing.assert_array_equal(out.get(), tw.swiglu(a, b))
    dev.graph_exec_destroy(x)
    dev.graph_destroy(g)
