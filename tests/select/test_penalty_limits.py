"""Logit penalties at the edges of their arguments: a penalty that is 0 in single precision,
token ids beyond 32 bits, and the batched count buffer across changing batch sizes."""
import numpy as np
import pytest

from helpers import addr, capture, replay

f32 = np.float32


# ---------------------------------------------------------------- penalty rounding to 0

@pytest.mark.parametrize("penalty", [1e-46, 5e-324, 0.0, -1e-46, float("nan")])
def test_penalty_zero_in_single_precision_is_refused_by_every_form(tw, clean_device, penalty):
    dev = clean_device
    x = np.array([1.0, 2.0, -1.0, 0.0], f32)
    before = x.copy()
    ids = np.array([0, 2], np.int64)
    for form in (tw.repetition_penalty_cpu, tw.repetition_penalty):
        with pytest.raises(ValueError, match="^penalty must be > 0$"):
            form(x, ids.tolist(), penalty)
    out = np.full_like(x, 9.0)
    for target in (out, x):
        with pytest.raises(ValueError, match="^penalty must be > 0$"):
            tw.repetition_penalty_launch(addr(x), addr(ids), addr(target), x.size, ids.size, penalty)
    dev.device_synchronize()
    assert dev.counters()["launches"] == 0
    np.testing.assert_array_equal(x, before)
    assert np.all(out == 9.0)


def test_smallest_single_precision_penalty_is_applied_alike(tw, clean_device):
    dev = clean_device
    # 1e-45 rounds to the smallest subnormal: positive, so accepted; x / p overflows.
    x = np.array([1.0, 2.0, -1.0, 0.0], f32)
    ids = [0, 2, 3]
    want = np.array([np.inf, 2.0, f32(-1.0) * f32(1e-45), 0.0], f32)
    np.testing.assert_array_equal(tw.repetition_penalty_cpu(x, ids, 1e-45), want)
    np.testing.assert_array_equal(tw.repetition_penalty(x, ids, 1e-45), want)
    out = np.full_like(x, np.nan)
    id_arr = np.array(ids, np.int64)
    tw.repetition_penalty_launch(addr(x), addr(id_arr), addr(out), x.size, id_arr.size, 1e-45)
    dev.device_synchronize()
    np.testing.assert_array_equal(out, want)


# ---------------------------------------------------------------- ids beyond 32 bits

WIDE_IDS = [(1 << 32) + 1, -(1 << 32) + 2, (3 << 32) + 3, -(1 << 63), (1 << 63) - (1 << 32)]


@pytest.mark.parametrize("inplace", [False, True])
@pytest.mark.parametrize("wide", WIDE_IDS)
def test_repetition_kernel_compares_the_whole_id(tw, clean_device, wide, inplace):
    dev = clean_device
    # Low 32 bits in range, whole value not: the token the low bits name keeps its logit.
    x = np.array([2.0, 4.0, 6.0, 8.0], f32)
    ids = np.array([wide], np.int64)
    out = x if inplace else np.full_like(x, np.nan)
    tw.repetition_penalty_launch(addr(x), addr(ids), addr(out), x.size, ids.size, 2.0)
    dev.device_synchronize()
    np.testing.assert_array_equal(out, [2.0, 4.0, 6.0, 8.0])


# ---------------------------------------------------------------- batched count buffer

def batched_call(tw, dev, rows, n):
    """Penalises token 0 of every row once, waits, and returns the result."""
    x = np.ones((rows, n), f32)
    ids = np.zeros(rows, np.int64)
    offs = np.arange(rows + 1, dtype=np.int64)
    out = np.full_like(x, np.nan)
    tw.logit_penalties_batched_launch(addr(x), addr(ids), addr(offs), addr(out), rows, n, 2.0, 0.0, 0.0)
    dev.device_synchronize()
    return out


def test_batched_count_buffer_is_reused_across_batch_sizes(tw, clean_device):
    dev = clean_device
    n = 3001
    batched_call(tw, dev, 48, n)  # grows the buffer to at least 48 rows
    live = dev.counters()["live_bytes"]
    dev.reset_counters()
    for rows in list(range(1, 48)) + list(range(47, 0, -5)):
        out = batched_call(tw, dev, rows, n)
        assert np.all(out[:, 0] == 0.5) and np.all(out[:, 1:] == 1.0)
    assert dev.counters()["mallocs"] == 0
    assert dev.counters()["live_bytes"] == live


def test_batched_count_buffer_grows_by_replacing(tw, clean_device):
    dev = clean_device
    n = 3011
    batched_call(tw, dev, 64, n)
    live = dev.counters()["live_bytes"]
    # Each larger batch replaces the buffer (one kept for a capture aside): the growth is
    # at most one buffer of the largest shape, not one per shape.
    for rows in (65, 80, 96):
        batched_call(tw, dev, rows, n)
    assert dev.counters()["live_bytes"] - live <= 96 * n * 4


def test_captured_count_buffer_outlives_growth(tw, clean_device):
    dev = clean_device
    rows, n = 2, 999
    batched_call(tw, dev, rows, n)  # the buffer is large enough: the capture records it
    s = dev.stream_create()
    x = np.arange(rows * n, dtype=f32).reshape(rows, n)
    ids = np.array([1, 5], np.int64)
    offs = np.array([0, 1, 2], np.int64)
    out = np.full_like(x, np.nan)
    with capture(dev, s, "global") as cap:
        tw.logit_penalties_batched_launch(addr(x), addr(ids), addr(offs), addr(out), rows, n, 2.0, 0.0, 0.0, s)
    dev.reset_counters()
    batched_call(tw, dev, 200, 4001)  # grows past it
    assert dev.counters()["frees"] == 0  # the graph's buffer is kept
    exe = replay(dev, cap.graph, s)
    want = x.copy()
    want[0, 1] /= 2
    want[1, 5] /= 2
    np.testing.assert_array_equal(out, want)
    dev.graph_exec_destroy(exe)
    dev.graph_destroy(cap.graph)
    dev.stream_destroy(s)
