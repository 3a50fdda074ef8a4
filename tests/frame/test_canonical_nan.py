"""A NaN that reaches a bf16 or fp16 output of a launch form is stored as the canonical NaN
0x7FFF, whatever its sign and payload, as sm_80's conversions narrow it (a hand-made rounding
of the f32 bits would give 0x8000 or keep the sign). An f32 copy keeps a NaN's bits."""
import numpy as np
import pytest

CANONICAL = 0x7FFF
# Negative, signalling, quiet, with payloads; 0xFFFF narrowed by adding a rounding bias to its
# f32 bits would wrap to a negative zero.
NANS = {"bf16": [0xFFC1, 0x7F81, 0x7FC0, 0xFFFF, 0x7FA5],
        "fp16": [0xFE01, 0x7C01, 0xFD55, 0xFFFF, 0x7E00]}
ONE = {"bf16": 0x3F80, "fp16": 0x3C00}


def bits(buf):
    return [hex(v) for v in buf.get().ravel()]


@pytest.mark.parametrize("op", ["add", "mul"])
def test_bf16_elementwise_results(tw, device_hooks, dev, op):
    nans = NANS["bf16"]
    n = 2 * len(nans)
    a = dev.upload(np.array(nans + [ONE["bf16"]] * len(nans), np.uint16))
    b = dev.upload(np.array([ONE["bf16"]] * len(nans) + nans, np.uint16))
    out = dev.zeros(n, np.uint16)
    getattr(tw, f"{op}_launch_bf16")(a.ptr, b.ptr, out.ptr, n)
    dev.synchronize()
    assert bits(out) == [hex(CANONICAL)] * n


@pytest.mark.parametrize("t", [40, 600], ids=["single_pass", "split"])
@pytest.mark.parametrize("elem", ["bf16", "fp16"])
def test_decode_output_of_a_nan_query(tw, device_hooks, dev, elem, t):
    # One query head per NaN pattern; the heads after them stay finite.
    nans, one = NANS[elem], ONE[elem]
    hq, d = 8, 8
    q = np.full((1, hq, d), one, np.uint16)
    for h, nan in enumerate(nans):
        q[0, h, h] = nan
    kv = dev.upload(np.full((1, 1, t, d), one, np.uint16))
    out = dev.zeros((1, hq, d), np.uint16)
    getattr(tw, f"attention_decode_launch_{elem}")(dev.upload(q).ptr, kv.ptr, kv.ptr, None, out.ptr,
                                                   1, hq, 1, t, d)
    dev.synchronize()
    got = out.get()
    assert [hex(v) for v in got[0, :len(nans)].ravel()] == [hex(CANONICAL)] * (len(nans) * d)
    assert (got[0, len(nans):] == one).all()
    if device_hooks:
        assert device_hooks.launch_count("attn_split_kernel") == (t == 600)


@pytest.mark.parametrize("d, kernel", [(32, "attn_prefill_wmma_kernel"), (24, "attn_prefill_kernel")],
                         ids=["tensor_cores", "scalar"])
@pytest.mark.parametrize("elem", ["bf16", "fp16"])
def test_prefill_output_of_a_nan_query(tw, device_hooks, dev, elem, d, kernel):
    nans, one = NANS[elem], ONE[elem]
    seq = len(nans) + 1
    q = np.full((1, 2, seq, d), one, np.uint16)
    for p, nan in enumerate(nans):
        q[0, 1, p, p] = nan
    kv = dev.upload(np.full((1, 1, seq, d), one, np.uint16))
    out = dev.zeros(q.shape, np.uint16)
    getattr(tw, f"attention_prefill_launch_{elem}")(dev.upload(q).ptr, kv.ptr, kv.ptr, out.ptr,
                                                    1, 2, 1, seq, d, True)
    dev.synchronize()
    got = out.get()
    assert [hex(v) for v in got[0, 1, :len(nans)].ravel()] == [hex(CANONICAL)] * (len(nans) * d)
    assert (got[0, 0] == one).all() and (got[0, 1, len(nans):] == one).all()
    if device_hooks:
        assert device_hooks.launch_count(kernel) == 1


# The f32 append copies the bits; bf16 and fp16 values go through f32 (widened on load, rounded
# on store), so their NaNs come out canonical.
F32_NANS = np.array([0xFFC00001, 0x7F800001, 0xFFFFFFFF, 0x7FA5A5A5], np.uint32)


@pytest.mark.parametrize("elem", ["bf16", "fp16", "f32"])
def test_kv_append_of_nans(tw, device_hooks, dev, elem):
    d, rows, pos = 16, 4, 2
    if elem == "f32":
        new, want = np.resize(F32_NANS, d), [hex(v) for v in np.resize(F32_NANS, d)]
    else:
        new, want = np.resize(np.array(NANS[elem], np.uint16), d), [hex(CANONICAL)] * d
    k_new, v_new = dev.upload(new.reshape(1, 1, d)), dev.upload(new[::-1].copy().reshape(1, 1, d))
    k_cache, v_cache = dev.zeros((1, 1, rows, d), new.dtype), dev.zeros((1, 1, rows, d), new.dtype)
    launch = tw.kv_append_launch if elem == "f32" else getattr(tw, f"kv_append_launch_{elem}")
    launch(k_new.ptr, v_new.ptr, dev.upload(np.array([pos], np.int32)).ptr, k_cache.ptr, v_cache.ptr,
           1, 1, d, rows)
    dev.synchronize()
    k, v = k_cache.get()[0, 0], v_cache.get()[0, 0]
    assert [hex(x) for x in k[pos]] == want and [hex(x) for x in v[pos]] == want[::-1]
    assert not np.delete(k, pos, axis=0).any() and not np.delete(v, pos, axis=0).any()
