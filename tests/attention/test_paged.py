"""Paged decode: block tables in any order and shared between sequences, lengths at page
boundaries, the CPU reference against the oracle and against contiguous decode, the staged and
launch forms, launch counts, capture and allocation failures."""
import numpy as np
import pytest

from helpers import assert_close, capture, device_memory, synchronize
from helpers.attention import BF16, ELEMS, F32, FP16, paged_oracle


def pool_case(blocks, hkv, page, d, b, hq, seed=0):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((b, hq, d), dtype=np.float32)
    kp = rng.standard_normal((blocks, hkv, page, d), dtype=np.float32)
    vp = rng.standard_normal((blocks, hkv, page, d), dtype=np.float32)
    return q, kp, vp


def launch(tw, elem, q, kp, vp, table, lens, b, hq, hkv, page, width, d, stream=0):
    with device_memory() as dev:
        dq, dk, dv = dev.upload(elem.store(q)), dev.upload(elem.store(kp)), dev.upload(elem.store(vp))
        dt = dev.upload(np.ascontiguousarray(table, np.int32))
        dl = None if lens is None else dev.upload(np.ascontiguousarray(lens, np.int32))
        out = dev.upload(elem.empty((b, hq, d)))
        getattr(tw, "attention_decode_paged_launch" + elem.suffix)(
            dq.ptr, dk.ptr, dv.ptr, dt.ptr, None if dl is None else dl.ptr, out.ptr,
            b, hq, hkv, page, width, d, stream)
        synchronize()
        return elem.load(out.get())


# (blocks, hkv, page, d, batch, hq, table, lens): tables out of order, one block shared by two
# sequences, lengths of 0, 1, exactly a page and the whole capacity; capacities below and
# above the split threshold.
CASES = [
    (6, 2, 4, 8, 2, 8, [[5, 0, 3], [3, 2, 1]], [5, 4]),
    (4, 1, 16, 16, 3, 4, [[2, 0], [2, 1], [3, 3]], [0, 1, 32]),
    (3, 1, 8, 4, 1, 1, [[2, 1, 0]], None),
    (40, 2, 32, 8, 2, 16, [list(range(39, 19, -1)), list(range(20))], [640, 33]),
    (20, 1, 64, 12, 1, 2, [list(range(19, 9, -1)) + [0, 1]], [700]),
]


@pytest.mark.parametrize("blocks,hkv,page,d,b,hq,table,lens", CASES)
def test_cpu_reference_matches_oracle(tw, blocks, hkv, page, d, b, hq, table, lens):
    q, kp, vp = pool_case(blocks, hkv, page, d, b, hq)
    t = np.array(table, np.int32)
    got = tw.attention_decode_paged_cpu(q, kp, vp, t, lens, b, hq, hkv, page, t.shape[1], blocks, d)
    assert_close(got, paged_oracle(q, kp, vp, t, lens), rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("blocks,hkv,page,d,b,hq,table,lens", CASES)
def test_staged_and_launch_match_cpu(tw, device_hooks, blocks, hkv, page, d, b, hq, table, lens):
    hooks = device_hooks
    q, kp, vp = pool_case(blocks, hkv, page, d, b, hq, seed=1)
    t = np.array(table, np.int32)
    args = (b, hq, hkv, page, t.shape[1])
    ref = tw.attention_decode_paged_cpu(q, kp, vp, t, lens, *args, blocks, d)
    assert_close(tw.attention_decode_paged(q, kp, vp, t, lens, *args, blocks, d), ref, rtol=2e-5, atol=2e-6)
    if hooks:
        hooks.reset_counters()
    assert_close(launch(tw, F32, q, kp, vp, t, lens, *args, d), ref, rtol=2e-5, atol=2e-6)
    if hooks:
        assert hooks.counters()["launches"] == 2  # split (even with one split) and reduce


@pytest.mark.parametrize("elem", [BF16, FP16])
def test_16bit_launch_forms(tw, device_hooks, elem):
    blocks, hkv, page, d, b, hq, table, lens = CASES[3]
    q, kp, vp = (elem.load(elem.store(a)) for a in pool_case(blocks, hkv, page, d, b, hq, seed=2))
    t = np.array(table, np.int32)
    got = launch(tw, elem, q, kp, vp, t, lens, b, hq, hkv, page, t.shape[1], d)
    assert_close(got, paged_oracle(q, kp, vp, t, lens), rtol=elem.rtol, atol=elem.atol)


def test_paged_equals_contiguous_bit_for_bit(tw):
    page, d, n = 4, 8, 11
    rng = np.random.default_rng(3)
    q = rng.standard_normal((1, 4, d), dtype=np.float32)
    k = rng.standard_normal((1, 2, 12, d), dtype=np.float32)
    v = rng.standard_normal((1, 2, 12, d), dtype=np.float32)
    table = np.array([[4, 1, 2]], np.int32)
    kp = np.zeros((5, 2, page, d), np.float32)
    vp = np.zeros_like(kp)
    for t in range(12):
        kp[table[0, t // page], :, t % page] = k[0, :, t]
        vp[table[0, t // page], :, t % page] = v[0, :, t]
    a = tw.attention_decode_cpu(q, k, v, [n], 1, 4, 2, 12, d)
    p = tw.attention_decode_paged_cpu(q, kp, vp, table, [n], 1, 4, 2, page, 3, 5, d)
    np.testing.assert_array_equal(a, p)


def test_nan_in_a_paged_key_reaches_the_output(tw, device_hooks):
    q, kp, vp = pool_case(20, 1, 64, 8, 1, 2, seed=4)
    t = np.array([list(range(19, 9, -1))], np.int32)
    kp[17, 0, 5, 3] = np.nan
    ref = tw.attention_decode_paged_cpu(q, kp, vp, t, None, 1, 2, 1, 64, 10, 20, 8)
    assert np.isnan(ref).all()
    assert np.isnan(launch(tw, F32, q, kp, vp, t, None, 1, 2, 1, 64, 10, 8)).all()


def test_negative_length_is_an_empty_sequence(tw, device_hooks):
    q, kp, vp = pool_case(4, 1, 4, 8, 2, 2)
    t = np.array([[0, 1], [2, 3]], np.int32)
    got = launch(tw, F32, q, kp, vp, t, [-1, 6], 2, 2, 1, 4, 2, 8)
    assert not got[0].any() and got[1].any()


def test_capture_needs_a_warm_workspace(tw, device_hooks, dev):
    q, kp, vp = pool_case(4, 1, 4, 28, 1, 2)  # dim 28: a shape no other test warms
    t = np.array([[0, 1, 2, 3]], np.int32)
    dq, dkp, dvp, dt, out = dev.upload(q), dev.upload(kp), dev.upload(vp), dev.upload(t), dev.zeros(q.shape, q.dtype)
    s = dev.stream()
    with capture(dev, s) as cold:
        with pytest.raises(RuntimeError, match="^paged decode workspace must be allocated outside a CUDA "
                                               "graph capture - warm the shape up once before capturing$"):
            tw.attention_decode_paged_launch(dq.ptr, dkp.ptr, dvp.ptr, dt.ptr, None, out.ptr, 1, 2, 1, 4, 4, 28, s)
    cold.close()
    ref = launch(tw, F32, q, kp, vp, t, None, 1, 2, 1, 4, 4, 28)
    assert_close(ref, paged_oracle(q, kp, vp, t, None), rtol=2e-5, atol=2e-6)
    with capture(dev, s) as warm:
        tw.attention_decode_paged_launch(dq.ptr, dkp.ptr, dvp.ptr, dt.ptr, None, out.ptr, 1, 2, 1, 4, 4, 28, s)
    try:
        warm.replay()
        np.testing.assert_array_equal(out.get(), ref)
    finally:
        warm.close()


def test_workspace_allocation_failure_raises(tw, clean_device, dev):
    q, kp, vp = pool_case(4, 1, 4, 36, 1, 2)  # dim 36: a shape no other test warms
    t = np.array([[0, 1]], np.int32)
    dq, dkp, dvp, dt, out = dev.upload(q), dev.upload(kp), dev.upload(vp), dev.upload(t), dev.zeros(q.shape, q.dtype)
    live = clean_device.counters()["live_bytes"]
    clean_device.inject_failure("malloc", clean_device.cudaErrorMemoryAllocation, nth=2)
    with pytest.raises(RuntimeError, match="^paged decode workspace allocation failed$"):
        tw.attention_decode_paged_launch(dq.ptr, dkp.ptr, dvp.ptr, dt.ptr, None, out.ptr, 1, 2, 1, 4, 2, 36)
    assert clean_device.counters()["live_bytes"] == live
    assert clean_device.counters()["launches"] == 0


@pytest.mark.parametrize("elem", ELEMS)
def test_three_forms_agree_gqa4(tw, device_hooks, elem):
    q, kp, vp = (elem.load(elem.store(a)) for a in pool_case(12, 2, 16, 32, 2, 8, seed=5))
    t = np.array([[11, 3, 7, 0], [3, 4, 5, 6]], np.int32)
    lens = [64, 17]
    ref = tw.attention_decode_paged_cpu(q, kp, vp, t, lens, 2, 8, 2, 16, 4, 12, 32)
    if elem is F32:
        assert_close(tw.attention_decode_paged(q, kp, vp, t, lens, 2, 8, 2, 16, 4, 12, 32), ref,
                     rtol=2e-5, atol=2e-6)
    assert_close(launch(tw, elem, q, kp, vp, t, lens, 2, 8, 2, 16, 4, 32), ref, rtol=elem.rtol, atol=elem.atol)
