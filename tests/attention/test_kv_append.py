"""KV append into contiguous caches and paged pools: every form writes row lens[b] of each
sequence and nothing else, bit for bit in bf16 and fp16; caches that would be updated only in a
converted copy are refused; one launch per call."""
import numpy as np
import pytest

from helpers import synchronize
from helpers.attention import BF16, ELEMS, F32, FP16, paged_append_oracle

NAN, INF = np.float32(np.nan), np.float32(np.inf)


def new_rows(b, hkv, d, seed=0):
    rng = np.random.default_rng(seed)
    k = rng.standard_normal((b, hkv, d), dtype=np.float32)
    v = rng.standard_normal((b, hkv, d), dtype=np.float32)
    k[0, 0, :3] = [NAN, INF, -INF]
    return k, v


def expect_contiguous(kc, vc, k_new, v_new, lens):
    kc, vc = kc.copy(), vc.copy()
    for b, p in enumerate(lens):
        kc[b, :, p] = k_new[b]
        vc[b, :, p] = v_new[b]
    return kc, vc


def same_bits(a, b, elem=F32):
    """Every number and infinity bit for bit; a NaN stays a NaN (its payload may change)."""
    a, b = np.asarray(a), np.asarray(b)
    nan = np.isnan(elem.load(b))
    np.testing.assert_array_equal(np.isnan(elem.load(a)), nan)
    np.testing.assert_array_equal(a[~nan], b[~nan])


@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_contiguous_array_forms(tw, device_hooks, form):
    b, hkv, d, rows = 3, 2, 8, 5
    k_new, v_new = new_rows(b, hkv, d)
    kc = np.random.default_rng(1).standard_normal((b, hkv, rows, d), dtype=np.float32)
    vc = -kc
    lens = np.array([0, 4, 2], np.int32)
    want = expect_contiguous(kc, vc, k_new, v_new, lens)
    f = tw.kv_append_cpu if form == "cpu" else tw.kv_append
    assert f(k_new, v_new, lens, kc, vc, b, hkv, d, rows) is None
    same_bits(kc, want[0])
    same_bits(vc, want[1])
    assert lens.tolist() == [0, 4, 2]


@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_paged_array_forms(tw, device_hooks, form):
    b, hkv, d, page, width, blocks = 3, 2, 4, 4, 3, 7
    k_new, v_new = new_rows(b, hkv, d, seed=2)
    kp = np.random.default_rng(3).standard_normal((blocks, hkv, page, d), dtype=np.float32)
    vp = kp * 2
    table = np.array([[6, 2, 0], [1, 3, -1], [5, 5, 5]], np.int32)  # unused slot -1 is not checked
    lens = np.array([11, 4, 0], np.int32)  # the last slot of the last page; the start of a page
    want = paged_append_oracle(kp, vp, k_new, v_new, table, lens)
    f = tw.kv_append_paged_cpu if form == "cpu" else tw.kv_append_paged
    f(k_new, v_new, table, lens, kp, vp, b, hkv, d, page, width, blocks)
    same_bits(kp, want[0])
    same_bits(vp, want[1])


@pytest.mark.parametrize("elem", ELEMS)
def test_launch_forms_copy_bits(tw, device_hooks, dev, elem):
    hooks = device_hooks
    b, hkv, d, rows = 2, 3, 12, 4
    k_new, v_new = new_rows(b, hkv, d, seed=4)
    dkn, dvn = elem.store(k_new), elem.store(v_new)
    kc = elem.store(np.random.default_rng(5).standard_normal((b, hkv, rows, d), dtype=np.float32))
    vc = kc.copy()
    lens = np.array([3, 1], np.int32)
    want_k, want_v = expect_contiguous(kc, vc, dkn, dvn, lens)
    dkn, dvn = dev.upload(dkn), dev.upload(dvn)
    kc, vc = dev.upload(kc), dev.upload(vc)
    if hooks:
        hooks.reset_counters()
    getattr(tw, "kv_append_launch" + elem.suffix)(dkn.ptr, dvn.ptr, dev.upload(lens).ptr, kc.ptr, vc.ptr,
                                                  b, hkv, d, rows)
    synchronize()
    if hooks:
        assert hooks.counters()["launches"] == 1
    same_bits(kc.get(), want_k, elem)
    same_bits(vc.get(), want_v, elem)

    page, width, blocks = 2, 3, 5
    kp = elem.store(np.random.default_rng(6).standard_normal((blocks, hkv, page, d), dtype=np.float32))
    vp = kp.copy()
    table = np.array([[4, 0, 3], [2, 1, 2]], np.int32)
    plens = np.array([5, 2], np.int32)
    want_k, want_v = paged_append_oracle(kp, vp, dkn.get(), dvn.get(), table, plens)
    kp, vp = dev.upload(kp), dev.upload(vp)
    getattr(tw, "kv_append_paged_launch" + elem.suffix)(dkn.ptr, dvn.ptr, dev.upload(table).ptr, dev.upload(plens).ptr,
                                                        kp.ptr, vp.ptr, b, hkv, d, page, width)
    synchronize()
    if hooks:
        assert hooks.counters()["launches"] == 2
    same_bits(kp.get(), want_k, elem)
    same_bits(vp.get(), want_v, elem)


def test_many_heads_use_the_second_grid_dimension(tw, device_hooks, dev):
    b, hkv, d, rows = 2, 130, 8, 2  # 260 vectors per sequence: two blocks in y
    k_new, v_new = new_rows(b, hkv, d, seed=7)
    kc = np.zeros((b, hkv, rows, d), np.float32)
    vc = np.zeros_like(kc)
    lens = np.array([1, 0], np.int32)
    want = expect_contiguous(kc, vc, k_new, v_new, lens)
    kc, vc = dev.upload(kc), dev.upload(vc)
    tw.kv_append_launch(dev.upload(k_new).ptr, dev.upload(v_new).ptr, dev.upload(lens).ptr, kc.ptr, vc.ptr,
                        b, hkv, d, rows)
    synchronize()
    same_bits(kc.get(), want[0])
    same_bits(vc.get(), want[1])


def test_grid_beyond_the_second_dimension_limit_fails_at_launch(tw, device_hooks):
    # 2^22 heads of 4 vectors: 65,536 blocks in y, one more than a grid may have.
    with pytest.raises(RuntimeError, match="^kv append kernel launch: invalid configuration argument$"):
        tw.kv_append_launch(0, 0, 0, 0, 0, 1, 2**22, 16, 4)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


def test_append_then_paged_decode_sees_the_token(tw, device_hooks):
    hkv, d, page = 1, 8, 4
    rng = np.random.default_rng(8)
    kp = rng.standard_normal((3, hkv, page, d), dtype=np.float32)
    vp = rng.standard_normal((3, hkv, page, d), dtype=np.float32)
    table = np.array([[2, 0]], np.int32)
    lens = np.array([5], np.int32)
    k_new, v_new = (rng.standard_normal((1, hkv, d), dtype=np.float32) for _ in range(2))
    q = k_new[:, :1] * 50  # a query that picks the new key almost alone
    tw.kv_append_paged(k_new, v_new, table, lens, kp, vp, 1, hkv, d, page, 2, 3)
    out = tw.attention_decode_paged(q, kp, vp, table, lens + 1, 1, 1, hkv, page, 2, 3, d)
    np.testing.assert_allclose(out[0, 0], v_new[0, 0], atol=1e-3)


CONVERTED = {
    "float64": lambda a: a.astype(np.float64),
    "fortran": lambda a: np.asfortranarray(a),
    "strided": lambda a: np.repeat(a, 2, axis=-1)[..., ::2],
    "list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("how", sorted(CONVERTED))
@pytest.mark.parametrize("which", ["key", "value"])
@pytest.mark.parametrize("form", ["kv_append_cpu", "kv_append", "kv_append_paged_cpu", "kv_append_paged"])
def test_a_cache_that_needs_conversion_is_refused(tw, device_hooks, form, which, how):
    # A converted copy would take the update and the caller's cache would silently stay as it was.
    paged = "paged" in form
    k_new, v_new = new_rows(1, 2, 4)
    shape = (3, 2, 2, 4) if paged else (1, 2, 3, 4)
    caches = [np.zeros(shape, np.float32), np.zeros(shape, np.float32)]
    idx = 0 if which == "key" else 1
    caches[idx] = CONVERTED[how](caches[idx])
    name = ("k_" if idx == 0 else "v_") + ("pool" if paged else "cache")
    msg = f"^{name} must be a writeable C-contiguous float32 array \\(it is updated in place\\)$"
    with pytest.raises(ValueError, match=msg):
        if paged:
            getattr(tw, form)(k_new, v_new, [[0, 1]], [1], caches[0], caches[1], 1, 2, 4, 2, 2, 3)
        else:
            getattr(tw, form)(k_new, v_new, [1], caches[0], caches[1], 1, 2, 4, 3)
    assert not np.asarray(caches[1 - idx]).any()


@pytest.mark.parametrize("form", ["kv_append_cpu", "kv_append"])
def test_read_only_cache_is_refused_before_any_write(tw, device_hooks, form):
    k_new, v_new = new_rows(1, 2, 4)
    kc, vc = np.zeros((1, 2, 3, 4), np.float32), np.zeros((1, 2, 3, 4), np.float32)
    vc.flags.writeable = False
    with pytest.raises(ValueError, match="^array is not writeable$"):
        getattr(tw, form)(k_new, v_new, [1], kc, vc, 1, 2, 4, 3)
    assert not kc.any()


def test_batch_zero(tw, device_hooks):
    hooks = device_hooks
    tw.kv_append_launch(0, 0, 0, 0, 0, 0, 2, 6, 4)  # returns before the dim test
    tw.kv_append_paged_launch(0, 0, 0, 0, 0, 0, -1, 2, 6, 0, 4)
    synchronize()
    if hooks:
        assert hooks.counters()["launches"] == 0
    kp = np.ones((2, 1, 2, 4), np.float32)
    tw.kv_append_paged([], [], [], [], kp, kp.copy(), 0, 1, 4, 2, 2, 2)
    assert (kp == 1).all()
    if hooks:
        assert hooks.counters()["device_syncs"] >= 1


# Shape arguments whose element count exceeds 64 bits: refused as a size mismatch, and the
# count itself must not overflow (the sanitizer run of the suite aborts on a signed overflow).
@pytest.mark.parametrize("batch, hkv, rows", [
    (2**31 - 1, 5, -2**31),
    (2**31 - 1, 2**31 - 1, 2**31 - 1),
    (-2**31, 2**31 - 1, 2**31 - 1),
])
def test_shape_products_beyond_64_bits_are_refused(tw, batch, hkv, rows):
    kc = np.zeros((1, 1, 1, 4), np.float32)
    lens = np.zeros(1, np.int32)
    with pytest.raises(ValueError):
        tw.kv_append_cpu(np.zeros(4, np.float32), np.zeros(4, np.float32), lens, kc, kc.copy(),
                         batch, hkv, 4, rows)
    with pytest.raises(ValueError):
        tw.kv_append_paged_cpu(np.zeros(4, np.float32), np.zeros(4, np.float32), lens, lens, kc,
                               kc.copy(), batch, hkv, 4, 1, 1, rows)
