"""Helpers shared by the tests: device addresses, synchronisation, bf16 conversions, tolerances."""
import importlib

import numpy as np
import pytest

F32_EPS = float(np.finfo(np.float32).eps)
BF16_EPS = 2.0**-8  # half an ulp of bf16 relative to the value


def f32_to_bf16_bits(x):
    """Round-to-nearest-even narrowing; NaN stays NaN, overflow gives infinity."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    bits = x.view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    rounded = np.where(np.isnan(x), (bits >> 16) | 0x40, rounded)
    return rounded.astype(np.uint16)


def bf16_bits_to_f32(h):
    return (np.asarray(h, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def bf16_round(x):
    return bf16_bits_to_f32(f32_to_bf16_bits(x))


def synchronize():
    """Waits for the work that launch forms enqueued: they return before it runs (on a GPU,
    or on the CPU device in deferred mode), so their results are read only after this."""
    try:
        hooks = importlib.import_module("_simt_hooks")
    except ImportError:
        pytest.skip("needs the CPU device's test hooks (NumPy arrays as device memory)")
    hooks.device_synchronize()


def addr(a):
    """Device address of a NumPy array (device memory is host memory on the CPU device)."""
    return a.ctypes.data


@pytest.fixture
def dev(tw):
    """Skips device tests where no device (the CPU device or a GPU) is present."""
    if not tw.cuda_available():
        pytest.skip("needs a device")
    return tw


def assert_close(actual, expected, rtol, atol=0.0, what=""):
    """Element-wise |a - e| <= atol + rtol * |e|; NaN must match NaN and infinities exactly."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol, equal_nan=True, err_msg=what)
