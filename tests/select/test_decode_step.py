"""The single-row decode step: repetition penalty from a bitmap of the sampled ids, then
windowed top-p, in its staged and launch forms."""
import numpy as np
import pytest

from helpers import assert_staged_failure_frees

f32 = np.float32


def penalised_topp(tw, x, ids, penalty, p, t, seed):
    """The CPU model: the repetition penalty applied once per listed token, then top-p."""
    return tw.sample_topp_cpu(tw.repetition_penalty_cpu(x, [int(i) for i in ids], penalty), p, t, seed)


@pytest.mark.parametrize("n", [1, 5, 700, 1024, 1025, 6000])
@pytest.mark.parametrize("penalty", [1.0, 1.8, 0.5])
def test_staged_and_launch_agree_with_penalised_topp(tw, needs_device, dev, n, penalty):
    rng = np.random.default_rng(n * 7 + int(penalty * 10))
    x = (np.round(rng.standard_normal(n) * 16) / 4).astype(f32)  # quarter steps: clear margins
    ids = rng.integers(0, n, min(n, 40)).astype(np.int64)
    for p, t, seed in ((0.9, 1.0, 0), (0.4, 0.7, 3), (1.0, 1.3, 12345)):
        staged = tw.decode_step(x, ids, penalty, p, t, seed)
        launch = tw.decode_step_launch(dev.upload(x).ptr, dev.upload(ids).ptr, n, ids.size, penalty, p, t, seed)
        assert staged == launch
        want = penalised_topp(tw, x, ids, penalty, p, t, seed)
        assert staged == want, (p, t, seed)


def test_without_penalty_it_is_topp_and_marks_nothing(tw, needs_device, device_hooks, dev):
    rng = np.random.default_rng(3)
    x = rng.standard_normal(3000).astype(f32)
    ids = np.array([1, 2, 3], np.int64)
    for m, penalty in ((0, 1.7), (3, 1.0)):
        if device_hooks:
            device_hooks.reset_counters()
        got = tw.decode_step_launch(dev.upload(x).ptr, dev.upload(ids).ptr, x.size, m, penalty, 0.8, 0.9, 21)
        if device_hooks:
            assert device_hooks.launch_count("penalty_bitmap_kernel") == 0
        assert got == tw.sample_topp_launch(dev.upload(x).ptr, x.size, 0.8, 0.9, 21)


def test_penalty_divides_positive_and_multiplies_negative_logits(tw, needs_device):
    # penalty 2: the marked 4.0 scores 2.0, the marked -4.0 scores -8.0; with p tiny the
    # best remaining token is drawn.
    x = np.array([4.0, 3.0, -4.0, -5.0], f32)
    assert tw.decode_step(x, np.array([0]), 2.0, 1e-6) == 1
    x = np.array([-4.0, -5.0, -7.0], f32)
    assert tw.decode_step(x, np.array([0]), 2.0, 1e-6) == 1
    assert tw.decode_step(x, np.array([0]), 1.0, 1e-6) == 0


def test_history_read_flat_and_duplicates_mark_once(tw, needs_device):
    x = np.array([1.0, 0.9, 0.2, -1.0], f32)
    ids2d = np.array([[0, 0], [0, 2]], np.int64)
    for seed in range(6):
        assert tw.decode_step(x, ids2d, 1.5, 0.9, 1.0, seed) == penalised_topp(tw, x, [0, 2], 1.5, 0.9, 1.0, seed)


def test_ids_outside_the_row_mark_nothing(tw, needs_device, device_hooks, dev):
    # The launch form passes ids unchecked: -1, n and 2^32 + 5 must not touch any token
    # (a 32-bit id would turn 2^32 + 5 into token 5).
    n = 64
    x = np.full(n, 7.0, f32)
    x[5] = 8.0
    ids = np.array([-1, n, 2**32 + 5, 2**33 + 5, -(2**32) + 5], np.int64)
    got = tw.decode_step_launch(dev.upload(x).ptr, dev.upload(ids).ptr, n, ids.size, 1e6, 1e-6, 1.0, 0)
    if device_hooks:
        assert device_hooks.launch_count("penalty_bitmap_kernel") == 1
    assert got == 5
    ids = np.array([5], np.int64)
    assert tw.decode_step_launch(dev.upload(x).ptr, dev.upload(ids).ptr, n, 1, 1e6, 1e-6, 1.0, 0) != 5


def test_long_row_widens_with_the_penalty_in_every_attempt(tw, needs_device, device_hooks, dev):
    # A flat row of 152,000 tokens: the first window of 1024 is refused and the second is the
    # whole row; the marked tokens keep their penalty in both attempts.
    n = 152_000
    x = np.zeros(n, f32)
    ids = np.arange(0, 2000, dtype=np.int64)
    seed = 0
    got = tw.decode_step_launch(dev.upload(x).ptr, dev.upload(ids).ptr, n, ids.size, 4.0, 0.95, 1.0, seed)
    if device_hooks:
        assert device_hooks.launch_count("exptotal_kernel") == 2
    assert got == penalised_topp(tw, x, ids, 4.0, 0.95, 1.0, seed)


def test_costs_of_a_warm_call(tw, needs_device, clean_device, dev):
    n = 4096
    x = np.zeros(n, f32)
    x[:10] = 10.0
    ids = np.array([1, 2], np.int64)
    dx, dids = dev.upload(x), dev.upload(ids)
    call = lambda: tw.decode_step_launch(dx.ptr, dids.ptr, n, 2, 1.3, 0.9)  # noqa: E731
    call()
    clean_device.reset_counters()
    call()
    c = clean_device.counters()
    # bitmap, eight rounds, finalize, two statistics kernels, fused emit and draw; the reset
    # covers the bitmap too
    assert (c["launches"], c["memsets"], c["copies_h2d"], c["stream_syncs"], c["copies_d2h"],
            c["bytes_d2h"]) == (13, 1, 2, 1, 1, 4)


@pytest.mark.parametrize("kind,nth,message", [
    ("launch", 1, "decode step round launch: invalid argument"),
    ("launch", 13, "decode step finish launch: invalid argument"),
    ("stream_sync", 1, "decode step kernel failed: invalid argument"),
    ("memcpy", 3, "decode step readback failed"),
])
def test_failures_leave_no_error(tw, clean_device, dev, kind, nth, message):
    h = clean_device
    n = 4096
    x = np.zeros(n, f32)
    x[:3] = 20.0
    ids = np.array([1], np.int64)
    dx, dids = dev.upload(x), dev.upload(ids)
    tw.decode_step_launch(dx.ptr, dids.ptr, n, 1, 1.3, 0.5)
    h.inject_failure(kind, h.cudaErrorInvalidValue, nth=nth)
    with pytest.raises(RuntimeError) as info:
        tw.decode_step_launch(dx.ptr, dids.ptr, n, 1, 1.3, 0.5)
    assert str(info.value) == message
    h.clear_failures()
    assert h.get_last_error() == 0


@pytest.mark.parametrize("kind,nth,message", [
    ("malloc", 2, "cudaMalloc failed: out of memory"),
    ("memcpy", 2, "H2D copy failed: out of memory"),
    ("device_sync", 1, "decode step kernel failed: out of memory"),
])
def test_staged_failures_free_their_buffers(tw, clean_device, kind, nth, message):
    x = np.linspace(-1, 1, 300).astype(f32)
    ids = np.array([3, 4], np.int64)
    assert_staged_failure_frees(clean_device, lambda: tw.decode_step(x, ids, 1.2), kind,
                                clean_device.cudaErrorMemoryAllocation, nth, message=message)
