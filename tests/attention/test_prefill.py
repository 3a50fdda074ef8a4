"""Prefill attention: CPU reference against the float64 oracle, the staged form, and the launch
forms on the tiled kernel (f32, and bf16/fp16 at other head sizes) and on tensor cores
(bf16/fp16 at head sizes 32, 64 and 128), causal and full."""
import numpy as np
import pytest

from helpers import assert_close, device_memory, synchronize
from helpers.attention import BF16, ELEMS, F32, FP16, prefill_oracle


def case(b, hq, hkv, s, d, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((b, hq, s, d), dtype=np.float32),
            rng.standard_normal((b, hkv, s, d), dtype=np.float32),
            rng.standard_normal((b, hkv, s, d), dtype=np.float32))


def launch(tw, elem, q, k, v, causal, stream=0):
    b, hq, s, d = q.shape
    with device_memory() as dev:
        dq, dk, dv = dev.upload(elem.store(q)), dev.upload(elem.store(k)), dev.upload(elem.store(v))
        out = dev.upload(elem.empty(q.shape))
        getattr(tw, "attention_prefill_launch" + elem.suffix)(
            dq.ptr, dk.ptr, dv.ptr, out.ptr, b, hq, k.shape[1], s, d, causal, stream)
        synchronize()
        return elem.load(out.get())


# (batch, hq, hkv, seq, dim): the three tile shapes of the tiled kernel (dim 16 / 132 / 260),
# seq not a multiple of any tile, GQA 1, 4 and 8.
CASES = [(2, 4, 4, 19, 16), (1, 8, 2, 70, 32), (1, 8, 1, 9, 132), (1, 2, 1, 5, 260), (1, 1, 1, 1, 4)]


@pytest.mark.parametrize("causal", [True, False])
@pytest.mark.parametrize("b,hq,hkv,s,d", CASES)
def test_cpu_staged_and_f32_launch(tw, device_hooks, b, hq, hkv, s, d, causal):
    hooks = device_hooks
    q, k, v = case(b, hq, hkv, s, d)
    want = prefill_oracle(q, k, v, causal)
    ref = tw.attention_prefill_cpu(q, k, v, b, hq, hkv, s, d, causal)
    assert ref.shape == (b, hq, s, d)
    assert_close(ref, want, rtol=2e-5, atol=2e-6)
    assert_close(tw.attention_prefill(q, k, v, b, hq, hkv, s, d, causal), ref, rtol=2e-5, atol=2e-6)
    if hooks:
        hooks.reset_counters()
    assert_close(launch(tw, F32, q, k, v, causal), ref, rtol=2e-5, atol=2e-6)
    if hooks:
        assert hooks.launch_count("attn_prefill_kernel") == 1 and hooks.counters()["launches"] == 1


# Tensor-core head sizes, and 16-bit head sizes that take the tiled kernel. seq 33 has a second
# key tile with one valid key, seq 65 a second query tile with one valid row.
@pytest.mark.parametrize("elem", [BF16, FP16])
@pytest.mark.parametrize("hq,hkv,s,d,kernel", [
    (2, 2, 33, 32, "attn_prefill_wmma_kernel"), (4, 1, 65, 64, "attn_prefill_wmma_kernel"),
    (8, 1, 20, 128, "attn_prefill_wmma_kernel"), (2, 1, 17, 48, "attn_prefill_kernel")])
@pytest.mark.parametrize("causal", [True, False])
def test_16bit_launch_forms(tw, device_hooks, elem, hq, hkv, s, d, kernel, causal):
    hooks = device_hooks
    q, k, v = (elem.load(elem.store(a)) for a in case(1, hq, hkv, s, d, seed=1))
    got = launch(tw, elem, q, k, v, causal)
    if hooks:
        assert hooks.launch_count(kernel) == 1 and hooks.counters()["launches"] == 1
    assert_close(got, prefill_oracle(q, k, v, causal), rtol=elem.rtol, atol=elem.atol)


@pytest.mark.parametrize("elem", ELEMS)
@pytest.mark.parametrize("d", [32, 64, 128, 16])
def test_single_position_returns_the_value_row(tw, device_hooks, elem, d):
    q, k, v = (elem.load(elem.store(a)) for a in case(1, 2, 1, 1, d, seed=2))
    for causal in (True, False):
        np.testing.assert_array_equal(launch(tw, elem, q, k, v, causal), np.broadcast_to(v, q.shape))


def test_causal_rows_ignore_later_keys(tw, device_hooks):
    q, k, v = case(1, 4, 2, 40, 64, seed=3)
    base = {e: launch(tw, e, q, k, v, True) for e in ELEMS}
    cpu = tw.attention_prefill_cpu(q, k, v, 1, 4, 2, 40, 64, True)
    k2, v2 = k.copy(), v.copy()
    k2[:, :, 25:] = 100.0
    v2[:, :, 25:] = -7.0
    cpu2 = tw.attention_prefill_cpu(q, k2, v2, 1, 4, 2, 40, 64, True)
    np.testing.assert_array_equal(cpu2[:, :, :25], cpu[:, :, :25])
    np.testing.assert_array_equal(cpu[0, :, 0], np.repeat(v[0, :, 0], 2, axis=0))
    for e in ELEMS:
        np.testing.assert_array_equal(launch(tw, e, q, k2, v2, True)[:, :, :25], base[e][:, :, :25])


def test_last_causal_row_is_decode(tw):
    q, k, v = case(1, 4, 2, 12, 8, seed=4)
    pre = tw.attention_prefill_cpu(q, k, v, 1, 4, 2, 12, 8, True)
    dec = tw.attention_decode_cpu(q[:, :, -1].copy(), k, v, None, 1, 4, 2, 12, 8)
    np.testing.assert_array_equal(pre[:, :, -1], dec)


def test_output_outside_the_rows_is_untouched(tw, device_hooks, dev):
    q, k, v = case(1, 2, 1, 5, 32, seed=5)
    for elem in ELEMS:
        dq, dk, dv = dev.upload(elem.store(q)), dev.upload(elem.store(k)), dev.upload(elem.store(v))
        sentinel = elem.empty((2 * 5 * 32 + 64,))
        sentinel[:] = 0x7E00 if elem is not F32 else np.float32(123.0)
        out = dev.upload(sentinel)
        getattr(tw, "attention_prefill_launch" + elem.suffix)(dq.ptr, dk.ptr, dv.ptr, out.ptr,
                                                              1, 2, 1, 5, 32, True)
        synchronize()
        np.testing.assert_array_equal(out.get()[320:], sentinel[320:])


def test_nan_query_row_stays_in_its_row(tw, device_hooks):
    q, k, v = case(1, 2, 1, 20, 16, seed=6)
    q[0, 1, 7, 3] = np.nan
    ref = tw.attention_prefill_cpu(q, k, v, 1, 2, 1, 20, 16, True)
    assert np.isnan(ref[0, 1, 7]).all() and not np.isnan(np.delete(ref[0, 1], 7, axis=0)).any()
    for got in (tw.attention_prefill(q, k, v, 1, 2, 1, 20, 16, True), launch(tw, F32, q, k, v, True)):
        np.testing.assert_array_equal(np.isnan(got), np.isnan(ref))


def test_empty_prefill_launches_nothing(tw, device_hooks):
    hooks = device_hooks
    tw.attention_prefill_launch(0, 0, 0, 0, 0, 4, 2, 16, 32, True)
    tw.attention_prefill_launch_bf16(0, 0, 0, 0, 2, 4, 2, 0, 32, True)
    synchronize()
    if hooks:
        assert hooks.counters()["launches"] == 0
    assert tw.attention_prefill([], [], [], 0, 0, 1, 5, 8, False).shape == (0, 0, 5, 8)
    assert tw.attention_prefill_cpu([], [], [], 2, 4, 2, 0, 8, True).shape == (2, 4, 0, 8)
