"""Helpers shared by the tests: device addresses, synchronisation, bf16 and fp16 conversions,
capture, the three forms of an operation, tolerances. Oracles live in submodules
(`selection_oracle`, `sampling_oracle`)."""
import contextlib
import importlib

import numpy as np
import pytest

F32_EPS = float(np.finfo(np.float32).eps)
BF16_EPS = 2.0**-8  # half an ulp of bf16 relative to the value


# --------------------------------------------------------------------------------------
# Device memory and synchronisation.


def addr(a, offset_bytes=0):
    """Device address of a NumPy array (device memory is host memory on the CPU device),
    optionally offset_bytes past its start."""
    return a.ctypes.data + offset_bytes


def _hooks():
    try:
        return importlib.import_module("_simt_hooks")
    except ImportError:
        pytest.skip("needs the CPU device's test hooks (NumPy arrays as device memory)")


def synchronize():
    """Waits for the work that launch forms enqueued: they return before it runs (on a GPU,
    or on the CPU device in deferred mode), so their results are read only after this."""
    _hooks().device_synchronize()


class Captured:
    """What a `capture` block recorded: `graph`, set when the block ends. `replay()` runs it
    on the capturing stream and waits for it; `close()` destroys what was made."""

    def __init__(self, hooks, stream):
        self.hooks, self.stream = hooks, stream
        self.graph = None
        self.exe = None

    def replay(self):
        if self.exe is None:
            self.exe = replay(self.hooks, self.graph, self.stream)
            return
        self.hooks.graph_launch(self.exe, self.stream)
        self.hooks.stream_synchronize(self.stream)

    def close(self):
        if self.exe is not None:
            self.hooks.graph_exec_destroy(self.exe)
        self.hooks.graph_destroy(self.graph)


@contextlib.contextmanager
def capture(hooks, stream, mode="thread_local"):
    """Captures the work enqueued on `stream` inside the block. An exception in the block
    ends the capture, destroys what it recorded and propagates."""
    captured = Captured(hooks, stream)
    hooks.begin_capture(stream, mode)
    try:
        yield captured
    except BaseException:
        with contextlib.suppress(Exception):
            hooks.graph_destroy(hooks.end_capture(stream))
        raise
    captured.graph = hooks.end_capture(stream)


def replay(hooks, graph, stream):
    """Instantiates graph, launches it on stream and waits for it; returns the executable
    graph (the caller destroys it)."""
    exe = hooks.graph_instantiate(graph)
    hooks.graph_launch(exe, stream)
    hooks.stream_synchronize(stream)
    return exe


# --------------------------------------------------------------------------------------
# The three forms of an operation.


def forms(tw, op, *args, launch=None, read=None, take=None, **kwargs):
    """Results of `<op>_cpu(*args, **kwargs)` and, where a device is present, of the staged
    `<op>(*args, **kwargs)` (both passed through `take` when given) and of the launch form:
    `launch()` enqueues it (into buffers the caller made), then the device is synchronised
    and the result is `read()` (or what `launch` returned). Returns {"cpu": ..., "staged":
    ..., "launch": ...}, in that order."""
    keep = take if take is not None else (lambda r: r)
    results = {"cpu": keep(getattr(tw, f"{op}_cpu")(*args, **kwargs))}
    if not tw.cuda_available():
        return results
    results["staged"] = keep(getattr(tw, op)(*args, **kwargs))
    if launch is not None:
        out = launch()
        synchronize()
        results["launch"] = read() if read is not None else out
    return results


# --------------------------------------------------------------------------------------
# 16-bit floats as bit patterns in uint16 arrays.


def f32_to_bf16_bits(x):
    """Round-to-nearest-even narrowing, as the device converts: overflow gives infinity, a
    NaN gives the canonical NaN 0x7FFF (its sign and payload are dropped)."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    bits = x.view(np.uint32).astype(np.uint64)
    rounded = (bits + 0x7FFF + ((bits >> 16) & 1)) >> 16
    rounded = np.where(np.isnan(x), 0x7FFF, rounded)
    return rounded.astype(np.uint16)


def bf16_bits_to_f32(h):
    return (np.asarray(h, dtype=np.uint16).astype(np.uint32) << 16).view(np.float32)


def bf16_round(x):
    return bf16_bits_to_f32(f32_to_bf16_bits(x))


def bf16_ulp(v):
    """Spacing of bf16 values at |v| (8 significant bits)."""
    a = np.abs(v.astype(np.float64))
    a = np.where(a < 2.0**-126, 2.0**-126, a)
    return 2.0 ** (np.floor(np.log2(a)) - 7)


def f32_to_fp16_bits(x):
    """Round-to-nearest-even narrowing to IEEE half precision."""
    return np.ascontiguousarray(x, dtype=np.float32).astype(np.float16).view(np.uint16)


def fp16_bits_to_f32(h):
    return np.asarray(h, dtype=np.uint16).view(np.float16).astype(np.float32)


# --------------------------------------------------------------------------------------
# Tolerances.


def assert_close(actual, expected, rtol, atol=0.0, what=""):
    """Element-wise |a - e| <= atol + rtol * |e|; NaN must match NaN and infinities exactly."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=rtol, atol=atol, equal_nan=True, err_msg=what)
