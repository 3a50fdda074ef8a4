"""Dense operators at the edges of their scalar arguments: a temperature whose reciprocal
overflows, and RoPE bases that are not positive finite floats."""
import numpy as np
import pytest

from helpers import synchronize

f32 = np.float32

# Zeros of both signs, subnormals, ordinary values, the largest float, infinities and NaN.
HOSTILE_X = np.array([0.0, -0.0, 1e-45, -1e-45, 1e-40, 0.5, -3.0, 1e30, 3.4028235e38, -3.4028235e38,
                      np.inf, -np.inf, np.nan], f32)


# ---------------------------------------------------------------- temperature

@pytest.mark.parametrize("t", [1e-45, 1e-42, 2.0**-129, 2.9e-39])
def test_temperature_with_overflowing_reciprocal_agrees_with_cpu(tw, device_hooks, dev, t):
    with np.errstate(over="ignore"):
        assert np.isinf(f32(1) / f32(t))  # the case: 1/t is not a float
    x = np.tile(HOSTILE_X, 3)  # long enough for the vector path too
    cpu = tw.temperature_cpu(x, t)
    staged = tw.temperature(x, t)
    out = dev.upload(np.full_like(x, 7.0))
    tw.temperature_launch(dev.upload(x).ptr, out.ptr, x.size, t)
    synchronize()
    out = out.get()
    # Both divide by t: the same correctly rounded quotient, a zero stays a zero.
    np.testing.assert_array_equal(staged.view(np.uint32), cpu.view(np.uint32))
    np.testing.assert_array_equal(out.view(np.uint32), cpu.view(np.uint32))
    assert staged[0] == 0.0 and not np.isnan(staged[0])


# ---------------------------------------------------------------- RoPE base

BAD_THETA = [0.0, -0.0, -10000.0, float("nan"), float("inf"), float("-inf"), 1e39, -1e39, 1e-46]
THETA_MESSAGE = "^theta must be a positive finite number$"


@pytest.mark.parametrize("neox", [False, True])
@pytest.mark.parametrize("theta", BAD_THETA)
def test_rope_refuses_a_base_that_is_not_positive_and_finite(tw, device_hooks, dev, neox, theta):
    q = np.arange(4 * 8, dtype=f32).reshape(4, 8)
    k = q + 1
    before = q.copy()
    for form in (tw.rope_cpu, tw.rope):
        with pytest.raises(ValueError, match=THETA_MESSAGE):
            form(neox, q, k, theta, 0)
        with pytest.raises(ValueError, match=THETA_MESSAGE):
            form(neox, q[:0], None, theta, 0)  # also with nothing to rotate
    dq, out, bf = dev.upload(q), dev.upload(np.full_like(q, 7.0)), dev.zeros(32, np.uint16)
    calls = [lambda: tw.rope_launch(neox, dq.ptr, out.ptr, 4, 8, theta, 0),
             lambda: (tw.rope_neox_launch_bf16 if neox else tw.rope_launch_bf16)(bf.ptr, bf.ptr, 4, 8, theta, 0)]
    for call in calls:
        with pytest.raises(ValueError, match=THETA_MESSAGE):
            call()
    synchronize()
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0
    np.testing.assert_array_equal(q, before)
    np.testing.assert_array_equal(dq.get(), before)
    assert np.all(out.get() == 7.0) and np.all(bf.get() == 0)


def test_rope_checks_base_after_shape_and_offset(tw):
    q = np.ones((2, 4), f32)
    with pytest.raises(ValueError, match="^q must be 2-D"):
        tw.rope_cpu(False, q[0], None, float("nan"), 0)
    with pytest.raises(ValueError, match="^dim must be even"):
        tw.rope_cpu(False, np.ones((2, 3), f32), None, float("nan"), 0)
    with pytest.raises(ValueError, match="^pos_offset must be >= 0$"):
        tw.rope_launch(False, 0, 0, 2, 4, float("nan"), -1)
    with pytest.raises(ValueError, match="^k must have the same shape as q$"):
        tw.rope(False, q, np.ones(8, f32), 0.0, 0)


@pytest.mark.parametrize("theta", [1e-30, 1.0, 3.4e38, 2.0**-149])
def test_rope_accepts_any_positive_finite_base(tw, theta):
    # Position 0 turns by angle 0 whatever the base: the row comes back unchanged.
    q = np.arange(1, 9, dtype=f32).reshape(1, 8)
    np.testing.assert_array_equal(tw.rope_cpu(False, q, None, theta, 0)[0], q)
