"""Logit penalties at the edges of their arguments: a penalty that is 0 in single precision,
token ids beyond 32 bits, and the batched count buffer across changing batch sizes."""
import numpy as np
import pytest

from helpers import capture, device_memory, replay, synchronize

f32 = np.float32


# ---------------------------------------------------------------- penalty rounding to 0

@pytest.mark.parametrize("penalty", [1e-46, 5e-324, 0.0, -1e-46, float("nan")])
def test_penalty_zero_in_single_precision_is_refused_by_every_form(tw, device_hooks, dev, penalty):
    x = np.array([1.0, 2.0, -1.0, 0.0], f32)
    before = x.copy()
    ids = np.array([0, 2], np.int64)
    for form in (tw.repetition_penalty_cpu, tw.repetition_penalty):
        with pytest.raises(ValueError, match="^penalty must be > 0$"):
            form(x, ids.tolist(), penalty)
    dx, dids, out = dev.upload(x), dev.upload(ids), dev.upload(np.full_like(x, 9.0))
    for target in (out, dx):
        with pytest.raises(ValueError, match="^penalty must be > 0$"):
            tw.repetition_penalty_launch(dx.ptr, dids.ptr, target.ptr, x.size, ids.size, penalty)
    dev.synchronize()
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0
    np.testing.assert_array_equal(dx.get(), before)
    assert np.all(out.get() == 9.0)


def test_smallest_single_precision_penalty_is_applied_alike(tw, device_hooks, dev):
    # 1e-45 rounds to the smallest subnormal: positive, so accepted; x / p overflows.
    x = np.array([1.0, 2.0, -1.0, 0.0], f32)
    ids = [0, 2, 3]
    want = np.array([np.inf, 2.0, f32(-1.0) * f32(1e-45), 0.0], f32)
    np.testing.assert_array_equal(tw.repetition_penalty_cpu(x, ids, 1e-45), want)
    np.testing.assert_array_equal(tw.repetition_penalty(x, ids, 1e-45), want)
    out = dev.upload(np.full_like(x, np.nan))
    id_arr = dev.upload(np.array(ids, np.int64))
    tw.repetition_penalty_launch(dev.upload(x).ptr, id_arr.ptr, out.ptr, x.size, id_arr.size, 1e-45)
    dev.synchronize()
    np.testing.assert_array_equal(out.get(), want)


# ---------------------------------------------------------------- ids beyond 32 bits

WIDE_IDS = [(1 << 32) + 1, -(1 << 32) + 2, (3 << 32) + 3, -(1 << 63), (1 << 63) - (1 << 32)]


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize("wide", WIDE_IDS)
def test_repetition_kernel_compares_the_whole_id(tw, device_hooks, dev, wide, inplace):
    # Low 32 bits in range, whole value not: the token the low bits name keeps its logit.
    x = np.array([2.0, 4.0, 6.0, 8.0], f32)
    ids = np.array([wide], np.int64)
    dx = dev.upload(x)
    out = dx if inplace else dev.upload(np.full_like(x, np.nan))
    tw.repetition_penalty_launch(dx.ptr, dev.upload(ids).ptr, out.ptr, x.size, ids.size, 2.0)
    dev.synchronize()
    np.testing.assert_array_equal(out.get(), [2.0, 4.0, 6.0, 8.0])


# ---------------------------------------------------------------- batched count buffer

def batch_memory(dev, rows, n):
    """Device logits of ones, ids of token 0 and one id per row, for up to `rows` rows of n,
    and an output: any first rows of them are a smaller batch of the same kind."""
    return (dev.upload(np.ones((rows, n), f32)), dev.upload(np.zeros(rows, np.int64)),
            dev.upload(np.arange(rows + 1, dtype=np.int64)), dev.empty((rows, n), f32))


def batched_call(tw, rows, n, mem=None):
    """Penalises token 0 of every row once, waits, and returns the result; in `mem` (from
    batch_memory) when given, so that the test counts no allocation of its own."""
    if mem is None:
        with device_memory() as dev:
            return batched_call(tw, rows, n, batch_memory(dev, rows, n))
    x, ids, offs, out = mem
    out.set(np.full(out.shape, np.nan, f32))
    tw.logit_penalties_batched_launch(x.ptr, ids.ptr, offs.ptr, out.ptr, rows, n, 2.0, 0.0, 0.0)
    synchronize()
    return out.get().ravel()[: rows * n].reshape(rows, n)


def test_batched_count_buffer_is_reused_across_batch_sizes(tw, device_hooks, dev):
    h = device_hooks
    n = 3001
    mem = batch_memory(dev, 48, n)
    batched_call(tw, 48, n, mem)  # grows the buffer to at least 48 rows
    if h:
        live = h.counters()["live_bytes"]
        h.reset_counters()
    for rows in list(range(1, 48)) + list(range(47, 0, -5)):
        out = batched_call(tw, rows, n, mem)
        assert np.all(out[:, 0] == 0.5) and np.all(out[:, 1:] == 1.0)
    if h:
        assert h.counters()["mallocs"] == 0
        assert h.counters()["live_bytes"] == live


def test_batched_count_buffer_grows_by_replacing(tw, clean_device):
    h = clean_device
    n = 3011
    batched_call(tw, 64, n)
    live = h.counters()["live_bytes"]
    # Each larger batch replaces the buffer (one kept for a capture aside): the growth is
    # at most one buffer of the largest shape, not one per shape.
    for rows in (65, 80, 96):
        batched_call(tw, rows, n)
    assert h.counters()["live_bytes"] - live <= 96 * n * 4


def test_captured_count_buffer_outlives_growth(tw, device_hooks, dev):
    h = device_hooks
    rows, n = 2, 999
    batched_call(tw, rows, n)  # the buffer is large enough: the capture records it
    s = dev.stream()
    x = np.arange(rows * n, dtype=f32).reshape(rows, n)
    dx, ids, offs = dev.upload(x), dev.upload(np.array([1, 5], np.int64)), dev.upload(np.array([0, 1, 2], np.int64))
    out = dev.upload(np.full_like(x, np.nan))
    larger = batch_memory(dev, 200, 4001)
    with capture(dev, s, "global") as cap:
        tw.logit_penalties_batched_launch(dx.ptr, ids.ptr, offs.ptr, out.ptr, rows, n, 2.0, 0.0, 0.0, s)
    if h:
        h.reset_counters()
    batched_call(tw, 200, 4001, larger)  # grows past it
    if h:
        assert h.counters()["frees"] == 0  # the graph's buffer is kept
    exe = replay(dev, cap.graph, s)
    want = x.copy()
    want[0, 1] /= 2
    want[1, 5] /= 2
    np.testing.assert_array_equal(out.get(), want)
    dev.graph_exec_destroy(exe)
    dev.graph_destroy(cap.graph)
