"""Decode attention over a contiguous cache: CPU reference against the float64 oracle, the
staged and launch forms (f32, bf16, fp16) against it, the single-pass and split paths against
each other, NaN and infinity, lengths, launch counts and the workspace fallbacks."""
import numpy as np
import pytest

from helpers import assert_close, capture, device_memory, synchronize
from helpers.attention import BF16, ELEMS, F32, FP16, decode_oracle

NAN, INF = np.float32(np.nan), np.float32(np.inf)


def case(b, hq, hkv, t, d, seed=0):
    rng = np.random.default_rng(seed)
    q = rng.standard_normal((b, hq, d), dtype=np.float32)
    k = rng.standard_normal((b, hkv, t, d), dtype=np.float32)
    v = rng.standard_normal((b, hkv, t, d), dtype=np.float32)
    return q, k, v


def launch(tw, elem, q, k, v, lens, b, hq, hkv, t, d, stream=0, operands=None):
    """Runs the launch form of `elem` on device copies (`operands` when made beforehand by
    `upload`); returns the widened result."""
    if operands is None:
        with device_memory() as dev:
            return launch(tw, elem, q, k, v, lens, b, hq, hkv, t, d, stream, upload(dev, elem, q, k, v, lens))
    dq, dk, dv, dl, out = operands
    getattr(tw, "attention_decode_launch" + elem.suffix)(
        dq.ptr, dk.ptr, dv.ptr, None if dl is None else dl.ptr, out.ptr, b, hq, hkv, t, d, stream)
    synchronize()
    return elem.load(out.get())


def upload(dev, elem, q, k, v, lens):
    """Device copies of q, k, v (as `elem`) and lens, and an output like q."""
    dl = None if lens is None else dev.upload(np.ascontiguousarray(lens, np.int32))
    out = dev.upload(elem.empty(np.shape(q)))
    return dev.upload(elem.store(q)), dev.upload(elem.store(k)), dev.upload(elem.store(v)), dl, out


def rounded(elem, *arrays):
    return [elem.load(elem.store(a)) for a in arrays]


# (batch, hq, hkv, t_seq, dim, lens): GQA ratios 1, 4 and 8 (and 3, which never splits);
# lengths of 0, 1 and the whole cache; caches just below and above the split threshold; head
# sizes that need 1, 2 and 4 slices per lane in the split kernels.
CASES = [
    (2, 4, 4, 40, 16, [40, 1]),
    (3, 8, 2, 33, 32, [0, 1, 33]),
    (1, 8, 1, 511, 8, None),
    (2, 8, 1, 512, 8, [512, 300]),
    (1, 6, 2, 600, 12, [600]),
    (1, 16, 1, 700, 4, None),
    (2, 2, 1, 530, 512, [530, 5]),
    (1, 8, 1, 520, 200, [519]),
    (1, 16, 2, 515, 300, None),
    (1, 16, 1, 517, 256, [517]),  # 16 heads of 2 slices: two walks over the keys
]


@pytest.mark.parametrize("b,hq,hkv,t,d,lens", CASES)
def test_cpu_reference_matches_oracle(tw, b, hq, hkv, t, d, lens):
    q, k, v = case(b, hq, hkv, t, d)
    got = tw.attention_decode_cpu(q, k, v, lens, b, hq, hkv, t, d)
    assert got.shape == (b, hq, d) and got.dtype == np.float32
    assert_close(got, decode_oracle(q, k, v, lens), rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("b,hq,hkv,t,d,lens", CASES)
def test_staged_and_launch_match_cpu(tw, device_hooks, b, hq, hkv, t, d, lens):
    q, k, v = case(b, hq, hkv, t, d, seed=1)
    ref = tw.attention_decode_cpu(q, k, v, lens, b, hq, hkv, t, d)
    assert_close(tw.attention_decode(q, k, v, lens, b, hq, hkv, t, d), ref, rtol=2e-5, atol=2e-6)
    assert_close(launch(tw, F32, q, k, v, lens, b, hq, hkv, t, d), ref, rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("elem", [BF16, FP16])
@pytest.mark.parametrize("b,hq,hkv,t,d,lens", [CASES[1], CASES[3], CASES[4]])
def test_16bit_launch_forms(tw, device_hooks, elem, b, hq, hkv, t, d, lens):
    q, k, v = rounded(elem, *case(b, hq, hkv, t, d, seed=2))
    got = launch(tw, elem, q, k, v, lens, b, hq, hkv, t, d)
    assert_close(got, decode_oracle(q, k, v, lens), rtol=elem.rtol, atol=elem.atol)


# Head sizes whose single pass holds 1, 2, 3 and 4 slices per lane (a slice is 4 elements of
# each of the 32 lanes); 40 keys never split. Odd sizes leave a slice partly empty.
@pytest.mark.parametrize("elem", [F32, BF16], ids=["f32", "bf16"])
@pytest.mark.parametrize("d,slices", [(124, 1), (132, 2), (256, 2), (260, 3), (384, 3), (500, 4), (512, 4)])
def test_single_pass_at_every_slice_count(tw, device_hooks, elem, d, slices):
    hooks = device_hooks
    q, k, v = rounded(elem, *case(2, 4, 2, 40, d, seed=d))
    lens = [40, 17]
    got = launch(tw, elem, q, k, v, lens, 2, 4, 2, 40, d)
    if hooks:
        assert hooks.launch_count(f"attn_decode_kernel<T, {slices}>") == 1
        assert hooks.launch_count("attn_split") == 0
    assert_close(got, decode_oracle(q, k, v, lens), rtol=elem.rtol, atol=elem.atol)
    if elem is F32:
        assert_close(got, tw.attention_decode_cpu(q, k, v, lens, 2, 4, 2, 40, d), rtol=2e-5, atol=2e-6)


def test_split_and_single_pass_agree(tw, device_hooks):
    # The same 511 keys: a 511-row cache runs one pass, a 512-row cache with lens 511 splits.
    hooks = device_hooks
    q, k, v = case(2, 8, 2, 512, 16, seed=3)
    one = launch(tw, F32, q, k[:, :, :511].copy(), v[:, :, :511].copy(), None, 2, 8, 2, 511, 16)
    if hooks:
        assert hooks.launch_count("attn_decode_kernel") == 1 and hooks.launch_count("attn_split") == 0
    split = launch(tw, F32, q, k, v, [511, 511], 2, 8, 2, 512, 16)
    if hooks:
        assert hooks.launch_count("attn_split_kernel") == 1 and hooks.launch_count("attn_reduce_kernel") == 1
    assert_close(split, one, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("t,group,launches", [(511, 4, 1), (512, 4, 2), (4096, 4, 2), (600, 3, 1)])
def test_launch_count(tw, clean_device, t, group, launches):
    q, k, v = case(1, group, 1, t, 4)
    clean_device.reset_counters()
    launch(tw, F32, q, k, v, None, 1, group, 1, t, 4)
    assert clean_device.counters()["launches"] == launches


def test_lens_equal_to_rows_is_none(tw, device_hooks):
    q, k, v = case(2, 4, 2, 20, 8)
    for f in (tw.attention_decode_cpu, tw.attention_decode):
        np.testing.assert_array_equal(f(q, k, v, None, 2, 4, 2, 20, 8), f(q, k, v, [20, 20], 2, 4, 2, 20, 8))


@pytest.mark.parametrize("t", [40, 600])
def test_rows_past_length_are_never_read(tw, device_hooks, t):
    q, k, v = case(2, 4, 2, t, 8)
    lens = [7, 0]
    ref = tw.attention_decode_cpu(q, k, v, lens, 2, 4, 2, t, 8)
    k[:, :, 7:] = NAN
    v[:, :, 7:] = INF
    for got in (tw.attention_decode_cpu(q, k, v, lens, 2, 4, 2, t, 8),
                tw.attention_decode(q, k, v, lens, 2, 4, 2, t, 8),
                launch(tw, F32, q, k, v, lens, 2, 4, 2, t, 8)):
        assert_close(got, ref, rtol=2e-5, atol=2e-6)
    assert not ref[1].any()


@pytest.mark.parametrize("t", [40, 600], ids=["single_pass", "split"])
@pytest.mark.parametrize("where", ["key", "query", "value", "inf_key", "ninf_query"])
def test_nan_and_inf_reach_the_output_as_in_the_reference(tw, device_hooks, t, where):
    # A NaN score makes its warp's running sum NaN; that warp must not be left out of the
    # merge, or a finite (wrong) row, or zeros, come out where the reference gives NaN.
    q, k, v = case(1, 4, 1, t, 8, seed=4)
    if where == "key":
        k[0, 0, 13, 2] = NAN
    elif where == "query":
        q[0, 1, 3] = NAN
    elif where == "value":
        v[0, 0, 21, 5] = NAN
    elif where == "inf_key":
        k[0, 0, 9, 0] = INF
    else:
        q[0, 2, :] = -INF
    ref = tw.attention_decode_cpu(q, k, v, None, 1, 4, 1, t, 8)
    assert np.isnan(ref).any()
    for got in (tw.attention_decode(q, k, v, None, 1, 4, 1, t, 8), launch(tw, F32, q, k, v, None, 1, 4, 1, t, 8)):
        np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))
        assert_close(got, ref, rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("t", [40, 600], ids=["single_pass", "split"])
def test_negative_length_is_an_empty_sequence(tw, device_hooks, t):
    # Outside the contract, but a length below 0 must not divide 0 by 0.
    q, k, v = case(2, 4, 2, t, 8)
    got = launch(tw, F32, q, k, v, [-3, 5], 2, 4, 2, t, 8)
    assert not got[0].any()
    assert_close(got[1], tw.attention_decode_cpu(q, k, v, [0, 5], 2, 4, 2, t, 8)[1], rtol=2e-5, atol=2e-6)


def test_batch_zero_launches_nothing(tw, device_hooks):
    hooks = device_hooks
    tw.attention_decode_launch(0, 0, 0, None, 0, 0, 8, 2, 600, 16)
    synchronize()
    if hooks:
        assert hooks.counters()["launches"] == 0
    assert tw.attention_decode_cpu([], [], [], None, 0, 4, 2, 9, 8).shape == (0, 4, 8)
    assert tw.attention_decode([], [], [], None, 0, 0, 2, 9, 8).shape == (0, 0, 8)


def test_capture_before_warm_up_runs_single_pass(tw, device_hooks, dev):
    # dim 20 is used by no other test, so its workspace does not exist yet: the capture may not
    # allocate it, and records the single pass instead.
    hooks = device_hooks
    q, k, v = case(1, 2, 1, 520, 20)
    ref = tw.attention_decode_cpu(q, k, v, None, 1, 2, 1, 520, 20)
    dq, dk, dv, out = dev.upload(q), dev.upload(k), dev.upload(v), dev.zeros(q.shape, q.dtype)
    s = dev.stream()
    with capture(dev, s) as graph:
        tw.attention_decode_launch(dq.ptr, dk.ptr, dv.ptr, None, out.ptr, 1, 2, 1, 520, 20, s)
    try:
        if hooks:
            assert hooks.launch_count("attn_decode_kernel") == 0
        graph.replay()
        assert_close(out.get(), ref, rtol=2e-5, atol=2e-6)
    finally:
        graph.close()
    if hooks:
        hooks.reset_counters()
    assert_close(launch(tw, F32, q, k, v, None, 1, 2, 1, 520, 20), ref, rtol=2e-5, atol=2e-6)
    if hooks:
        assert hooks.launch_count("attn_split_kernel") == 1


def test_workspace_allocation_failure_falls_back_to_single_pass(tw, clean_device, dev):
    q, k, v = case(1, 2, 1, 530, 24)  # dim 24: a shape no other test warms
    operands = upload(dev, F32, q, k, v, None)
    clean_device.inject_failure("malloc", clean_device.cudaErrorMemoryAllocation, nth=2)
    live = clean_device.counters()["live_bytes"]
    got = launch(tw, F32, q, k, v, None, 1, 2, 1, 530, 24, operands=operands)
    assert clean_device.counters()["live_bytes"] == live  # the first buffer went back
    assert clean_device.launch_count("attn_decode_kernel") == 1
    assert_close(got, tw.attention_decode_cpu(q, k, v, None, 1, 2, 1, 530, 24), rtol=2e-5, atol=2e-6)


@pytest.mark.parametrize("elem", ELEMS)
def test_three_forms_agree_gqa8(tw, device_hooks, elem):
    q, k, v = rounded(elem, *case(2, 16, 2, 520, 64, seed=6))
    lens = [520, 257]
    ref = tw.attention_decode_cpu(q, k, v, lens, 2, 16, 2, 520, 64)
    if elem is F32:
        assert_close(tw.attention_decode(q, k, v, lens, 2, 16, 2, 520, 64), ref, rtol=2e-5, atol=2e-6)
    assert_close(launch(tw, elem, q, k, v, lens, 2, 16, 2, 520, 64), ref, rtol=elem.rtol, atol=elem.atol)
