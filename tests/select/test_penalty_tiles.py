"""The repetition penalty with more ids than one block handles: repeats of one token in
different blocks and different tiles of the id list are penalised once, also when the launch
form rewrites the logits in place."""
import numpy as np
import pytest


f32 = np.float32


def oracle(x, ids, penalty):
    """Each listed token once: x / p for x > 0, else x * p (single precision)."""
    out = x.copy()
    p = f32(penalty)
    for i in set(int(v) for v in ids):
        out[i] = x[i] / p if x[i] > 0 else x[i] * p
    return out


def spread_repeats(m, vocab, seed):
    """m ids over a vocabulary, with repeats placed in consecutive tiles of 256 ids: at the
    same lane, at the tile edges, and at a lower and a higher lane than the earlier copy."""
    rng = np.random.default_rng(seed)
    ids = rng.integers(0, vocab, m).astype(np.int64)
    for start in range(256, m, 256):
        for lane, earlier in ((0, 0), (5, 5), (255, 255), (3, 200), (200, 3), (10, 250), (254, 1)):
            j, src = start + lane, start - 256 + earlier
            if j < m:
                ids[j] = ids[src]
    return ids


# (vocab, m): two tiles, a partial third tile, five tiles over a vocabulary smaller than a tile
CASES = [(700, 300), (97, 600), (40, 1200), (5000, 513)]


def case(vocab, m):
    rng = np.random.default_rng(vocab + m)
    x = (rng.standard_normal(vocab) * 3).astype(f32)
    x[::7] = 0.0
    return x, spread_repeats(m, vocab, seed=m)


@pytest.mark.parametrize("vocab,m", CASES)
@pytest.mark.parametrize("penalty", [1.7, 0.25])
def test_cpu_form(tw, vocab, m, penalty):
    x, ids = case(vocab, m)
    np.testing.assert_array_equal(tw.repetition_penalty_cpu(x, ids.tolist(), penalty), oracle(x, ids, penalty))


@pytest.mark.parametrize("vocab,m", CASES)
@pytest.mark.parametrize("penalty", [1.7, 0.25])
def test_device_forms(tw, dev, vocab, m, penalty):
    x, ids = case(vocab, m)
    want = oracle(x, ids, penalty)
    np.testing.assert_array_equal(tw.repetition_penalty(x, ids.tolist(), penalty), want)
    d_ids, d_x, d_out = dev.upload(ids), dev.upload(x), dev.empty(vocab, f32)
    tw.repetition_penalty_launch(d_x.ptr, d_ids.ptr, d_out.ptr, vocab, m, penalty)
    dev.synchronize()
    np.testing.assert_array_equal(d_out.get(), want)
    # In place, a second occurrence would penalise the already penalised value again.
    tw.repetition_penalty_launch(d_x.ptr, d_ids.ptr, d_x.ptr, vocab, m, penalty)
    dev.synchronize()
    np.testing.assert_array_equal(d_x.get(), want)


@pytest.mark.parametrize("order", ["in_order", "reversed", "alternating", "warp_ahead"])
def test_in_place_with_every_thread_order(tw, clean_device, dev, order):
    # Where a tile is reloaded while other threads still compare against the previous one,
    # which occurrence survives depends on the order threads run in.
    vocab, m = 300, 777
    x = np.linspace(-3.0, 5.0, vocab).astype(f32)
    ids = spread_repeats(m, vocab, seed=11)
    want = oracle(x, ids, 3.0)
    clean_device.set_thread_order(order)
    d_ids, d_x = dev.upload(ids), dev.upload(x)
    tw.repetition_penalty_launch(d_x.ptr, d_ids.ptr, d_x.ptr, vocab, m, 3.0)
    dev.synchronize()
    np.testing.assert_array_equal(d_x.get(), want)
