"""DRY sampling: the rewrite of the logits by the history's repeated runs against a NumPy
model, the draw as min-p at 1e-9, the three batched forms against each other, messages and
check order, and the rewrite's edges (NaN and overflowing multipliers)."""
import numpy as np
import pytest

from helpers import Buffer, assert_staged_failure_frees, device_memory, sampling_oracle as oracle, synchronize

f32 = np.float32
i64 = np.int64
MIN_P = 1e-9


def dry_model(logits, history, allowed_length, multiplier):
    """The match rule as written: for every match length L >= allowed_length and position p
    of the last 64 ids, a run before p equal to the window's last L ids penalises h[p] with
    exponent L - allowed_length + 1; the largest exponent counts."""
    h = list(history)[-64:]
    W = len(h)
    exps = {}
    for L in range(allowed_length, W):
        for p in range(L, W):
            if h[p - L:p] == h[W - L:W]:
                exps[h[p]] = max(exps.get(h[p], 0), L - allowed_length + 1)
    out = np.array(logits, f32, copy=True)
    m = f32(multiplier)
    for tok, e in exps.items():
        factor = f32(1.0)
        x = out[tok]
        with np.errstate(all="ignore"):
            for _ in range(e):
                factor = f32(factor * m)
            if x > 0:
                out[tok] = f32(x / factor)
            elif x < 0:
                out[tok] = max(f32(x * factor), -np.finfo(f32).max)
    return out, exps


def acceptable(logits, history, allowed_length, multiplier, t, seed):
    row, _ = dry_model(logits, history, allowed_length, multiplier)
    return oracle.acceptable_tokens("minp", row, t, seed, MIN_P)


@pytest.mark.parametrize("history,allowed,exps", [
    ([1, 2, 3, 1, 2], 2, {3: 1}),
    ([4, 4, 4, 4], 2, {4: 2}),
    ([1, 2, 1, 2], 3, {}),
    ([], 2, {}),
    ([7] * 100, 1, {7: 63}),
])
def test_model_examples(history, allowed, exps):
    assert dry_model(np.zeros(10, f32), history, allowed, 1.75)[1] == exps


def repeating_history(rng, n, length):
    base = list(rng.integers(0, n, rng.integers(1, 6)))
    h = []
    while len(h) < length:
        h += base if rng.random() < 0.7 else [int(rng.integers(0, n))]
    return h[:length]


@pytest.mark.parametrize("case", range(8))
def test_cpu_matches_model(tw, case):
    rng = np.random.default_rng(case)
    n = int(rng.choice([6, 40, 300]))
    x = (rng.standard_normal(n) * 3).astype(f32)
    hist = repeating_history(rng, n, int(rng.choice([0, 3, 20, 90])))
    allowed = int(rng.integers(1, 4))
    mult = float(rng.choice([1.0, 1.75, 3.0]))
    for seed in range(4):
        got = tw.sample_dry_cpu(x, np.array(hist, i64), allowed, mult, 0.9, seed)
        assert got in acceptable(x, hist, allowed, mult, 0.9, seed)


def batch_case(rng, rows, n):
    x = (rng.standard_normal((rows, n)) * 2).astype(f32)
    lists = [repeating_history(rng, n, int(rng.choice([0, 2, 12, 70]))) for _ in range(rows)]
    ids = np.array(sum(lists, []), i64)
    offs = np.concatenate([[0], np.cumsum([len(h) for h in lists])]).astype(i64)
    seeds = rng.integers(-2 ** 63, 2 ** 63, rows).astype(i64)
    return x, lists, ids, offs, seeds


def batched(tw, form, x, rows, n, ids, offs, allowed, mult, t, seeds):
    if form == "cpu":
        return tw.sample_dry_batched_cpu(x, rows, n, ids, offs, allowed, mult, t, seeds)
    if form == "staged":
        return tw.sample_dry_batched(x, rows, n, ids, offs, allowed, mult, t, seeds)
    with device_memory() as dev:
        dx = x if isinstance(x, Buffer) else dev.upload(x)
        out = tw.sample_dry_batched_launch(dx.ptr, rows, n, ids, offs, allowed, mult, t, seeds)
        synchronize()
    return out


@pytest.mark.parametrize("rows,n", [(3, 50), (33, 40), (2, 1500)])
def test_batched_forms_agree(tw, device_hooks, rows, n):
    rng = np.random.default_rng(rows + n)
    x, lists, ids, offs, seeds = batch_case(rng, rows, n)
    want = batched(tw, "cpu", x, rows, n, ids, offs, 2, 1.75, 1.0, seeds)
    for r in range(rows):
        assert want[r] in acceptable(x[r], lists[r], 2, 1.75, 1.0, int(seeds[r]) % 2 ** 64)
    for form in ("staged", "launch"):
        assert list(batched(tw, form, x, rows, n, ids, offs, 2, 1.75, 1.0, seeds)) == list(want), form


def test_penalty_moves_the_draw(tw, device_hooks):
    # Token 5 leads by far; in row 0 it followed the earlier occurrences of the history's
    # last ids (3 5 3 ... 3), so 3.0^3 divides it below token 7.
    x = np.full((2, 12), -100.0, f32)
    x[:, 5] = 20.0
    x[:, 7] = 10.0
    lists = [[3, 5, 3, 5, 3], [1, 2, 3]]
    ids = np.array(sum(lists, []), i64)
    offs = np.array([0, 5, 8], i64)
    seeds = np.array([1, 2], i64)
    for form in ("cpu", "staged", "launch"):
        assert list(batched(tw, form, x, 2, 12, ids, offs, 1, 3.0, 1.0, seeds)) == [7, 5]


def test_zero_logit_stays_zero_when_the_power_overflows(tw, device_hooks):
    # 64 equal ids with allowed_length 1: exponent 63, and 1e10^63 is infinite in single
    # precision. 0 x inf would be NaN and derail the draw; a zero logit stays zero, a
    # negative one becomes the most negative finite value, a positive one 0.
    n = 8
    for penalised_logit in (0.0, -1.0, 2.0):
        x = np.full((1, n), 0.5, f32)
        x[0, 2] = penalised_logit
        ids = np.full(64, 2, i64)
        offs = np.array([0, 64], i64)
        row, _ = dry_model(x[0], list(ids), 1, 1e10)
        assert np.isfinite(row).all()
        for seed in range(6):
            want = oracle.acceptable_tokens("minp", row, 1.0, seed, MIN_P)
            for form in ("cpu", "staged", "launch"):
                got = batched(tw, form, x, 1, n, ids, offs, 1, 1e10, 1.0, np.array([seed], i64))
                assert got[0] in want
            assert tw.sample_dry_cpu(x[0], ids, 1, 1e10, 1.0, seed) in want


def test_history_beyond_64_ids(tw):
    # The earlier occurrence of 1 2 (followed by 9) lies outside the last 64 ids.
    x = np.zeros(12, f32)
    x[9] = 30.0
    x[4] = 25.0
    hist = [1, 2, 9] + [5, 6, 7, 8] * 16 + [1, 2]
    assert tw.sample_dry_cpu(x, np.array(hist, i64), 2, 10.0, 1.0, 0) == 9
    hist = [5] * 60 + [1, 2, 9] + [1, 2]
    assert tw.sample_dry_cpu(x, np.array(hist, i64), 2, 10.0, 1.0, 0) == 4


# ---------------------------------------------------------------- checks

NAN = float("nan")


@pytest.mark.parametrize("form", ["cpu", "staged", "launch"])
@pytest.mark.parametrize("rows,n,ids,offs,allowed,mult,t,nseeds,message", [
    (-1, 4, [], [0], 2, 1.75, 1.0, 0, "rows must be >= 0"),
    (1, 0, [], [0, 0], 2, 1.75, 1.0, 1, "sample of empty logits"),
    (2, 4, [1], [0, 1], 2, 1.75, 1.0, 2, "sampled_ids offsets must have rows \\+ 1 entries"),
    (2, 4, [1], [0, 2, 2], 2, 1.75, 1.0, 2, "sampled_ids offsets must start at 0 and end at its length"),
    (2, 4, [1], [0, 2, 1], 2, 1.75, 1.0, 2, "sampled_ids offsets must be non-decreasing"),
    (2, 4, [4], [0, 1, 1], 2, 1.75, 1.0, 2, "sampled_ids entries must be in \\[0, vocab\\)"),
    (2, 4, [1], [0, 1, 1], 2, 1.75, 0.0, 3, "temperature must be > 0"),
    (2, 4, [1], [0, 1, 1], 2, 1.75, 1.0, 3, "seeds must have one entry per row"),
    (2, 4, [1], [0, 1, 1], 0, 1.75, 1.0, 2, "allowed_length must be in \\[1, 64\\]"),
    (2, 4, [1], [0, 1, 1], 65, 1.75, 1.0, 2, "allowed_length must be in \\[1, 64\\]"),
    (2, 4, [1], [0, 1, 1], 2, 0.5, 1.0, 2, "multiplier must be >= 1"),
    (2, 4, [1], [0, 1, 1], 2, NAN, 1.0, 2, "multiplier must be >= 1"),
])
def test_batched_checks(tw, device_hooks, form, rows, n, ids, offs, allowed, mult, t, nseeds, message):
    x = np.zeros((max(rows, 0), max(n, 0)), f32)
    with pytest.raises(ValueError, match=f"^{message}$"):
        batched(tw, form, x, rows, n, np.array(ids, i64), np.array(offs, i64), allowed, mult, t,
                np.zeros(nseeds, i64))
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


def test_zero_rows(tw, device_hooks, dev):
    x = np.zeros((0, 5), f32)
    dx = dev.upload(x)
    if device_hooks:
        device_hooks.reset_counters()
    for form in ("staged", "launch"):
        # The device forms never look at allowed_length or the multiplier without rows.
        got = batched(tw, form, dx if form == "launch" else x, 0, 5, np.zeros(0, i64), np.zeros(1, i64), 0, 0.5, 1.0, np.zeros(0, i64))
        assert got.shape == (0,) and got.dtype == np.int64
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0
    got = batched(tw, "cpu", x, 0, 5, np.zeros(0, i64), np.zeros(1, i64), 2, 1.75, 1.0, np.zeros(0, i64))
    assert got.shape == (0,)


@pytest.mark.parametrize("logits,ids,allowed,mult,t,message", [
    ([[1.0, 2.0]], [0], 2, 1.75, 1.0, "logits must be 1-D"),
    ([], [], 2, 1.75, 1.0, "sample of empty logits"),
    ([], [0], 2, 1.75, 1.0, "token_ids values must be in \\[0, vocab\\)"),
    ([1.0, 2.0], [2], 0, 0.5, 0.0, "token_ids values must be in \\[0, vocab\\)"),
    ([1.0, 2.0], [1], 0, 0.5, 0.0, "allowed_length must be in \\[1, 64\\]"),
    ([1.0, 2.0], [1], 2, 0.5, 0.0, "multiplier must be >= 1"),
    ([1.0, 2.0], [1], 2, NAN, 1.0, "multiplier must be >= 1"),
    ([1.0, 2.0], [1], 2, 1.0, NAN, "temperature must be > 0"),
])
def test_single_row_cpu_checks(tw, logits, ids, allowed, mult, t, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        tw.sample_dry_cpu(np.array(logits, f32), np.array(ids, i64), allowed, mult, t, 0)


def test_single_row_cpu_reads_ids_one_dimensional(tw):
    with pytest.raises(IndexError, match=r"^index dimension mismatch: 1 \(ndim = 2\)$"):
        tw.sample_dry_cpu(np.zeros(4, f32), np.zeros((2, 2), i64), 2, 1.75, 1.0, 0)


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("kind,nth,error,message", [
    ("malloc", 1, "cudaErrorMemoryAllocation", "^dry history buffer alloc failed$"),
    ("malloc", 2, "cudaErrorMemoryAllocation", "^dry history buffer alloc failed$"),
    ("memcpy", 1, "cudaErrorInvalidValue", "^dry history upload failed$"),
    ("memcpy", 2, "cudaErrorInvalidValue", "^dry offsets upload failed$"),
    ("launch", 1, "cudaErrorLaunchOutOfResources", "^dry batched rewrite launch: too many resources requested for launch$"),
    ("stream_sync", 1, "cudaErrorIllegalAddress", "^batch sampling failed: an illegal memory access was encountered$"),
])
def test_batched_launch_failures_free_buffers(tw, clean_device, dev, kind, nth, error, message):
    rng = np.random.default_rng(1)
    x, lists, ids, offs, seeds = batch_case(rng, 3, 64)
    x = dev.upload(x)
    ids[0:1] = 1  # at least one id
    batched(tw, "launch", x, 3, 64, ids, offs, 2, 1.75, 1.0, seeds)  # warm the caches
    live = clean_device.counters()["live_bytes"]
    clean_device.inject_failure(kind, getattr(clean_device, error), nth=nth)
    try:
        with pytest.raises(RuntimeError, match=message):
            tw.sample_dry_batched_launch(x.ptr, 3, 64, ids, offs, 2, 1.75, 1.0, seeds)
    finally:
        clean_device.clear_failures()
    assert clean_device.peek_last_error() == 0
    assert clean_device.counters()["live_bytes"] == live


# ---------------------------------------------------------------- single row on the device

@pytest.mark.parametrize("case", range(4))
def test_single_row_forms_agree(tw, device_hooks, dev, case):
    rng = np.random.default_rng(100 + case)
    n = int(rng.choice([40, 1500]))
    x = (rng.standard_normal(n) * 2).astype(f32)
    hist = np.array(repeating_history(rng, n, int(rng.choice([0, 5, 80]))), i64)
    for seed in range(3):
        want = tw.sample_dry_cpu(x, hist, 2, 1.75, 0.9, seed)
        assert tw.sample_dry(x, hist, 2, 1.75, 0.9, seed) == want
        hist_dev = dev.upload(hist)
        assert tw.sample_dry_launch(dev.upload(x).ptr, n, hist_dev.ptr, hist.size, 2, 1.75, 0.9, seed) == want


def test_launch_ids_compared_at_full_width(tw, device_hooks, dev):
    # 2^32 + 5 is not token 5: it lies outside [0, n) and penalises nothing, while 5 itself
    # would move the draw to token 7.
    x = np.full(12, -100.0, f32)
    x[5], x[7] = 20.0, 10.0
    far = np.full(4, 2 ** 32 + 5, i64)
    near = np.full(4, 5, i64)
    dx = dev.upload(x)
    assert tw.sample_dry_launch(dx.ptr, 12, dev.upload(far).ptr, 4, 1, 3.0, 1.0, 0) == 5
    assert tw.sample_dry_launch(dx.ptr, 12, dev.upload(near).ptr, 4, 1, 3.0, 1.0, 0) == 7


@pytest.mark.parametrize("n,m,allowed,mult,t,message", [
    (0, -1, 0, 0.5, 0.0, "sample of empty logits"),
    (4, -1, 0, 0.5, 0.0, "history length must be >= 0"),
    (4, 0, 65, 0.5, 0.0, "allowed_length must be in \\[1, 64\\]"),
    (4, 0, 2, 0.5, 0.0, "multiplier must be >= 1"),
    (4, 0, 2, NAN, 1.0, "multiplier must be >= 1"),
    (4, 0, 2, 1.0, 1e-50, "temperature must be > 0"),
])
def test_single_row_launch_checks(tw, device_hooks, dev, n, m, allowed, mult, t, message):
    x = np.zeros(4, f32)
    ids = np.zeros(1, i64)
    with pytest.raises(ValueError, match=f"^{message}$"):
        tw.sample_dry_launch(dev.upload(x).ptr, n, dev.upload(ids).ptr, m, allowed, mult, t, 0)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


@pytest.mark.parametrize("logits,ids,allowed,mult,message", [
    (np.zeros((1, 2), f32), [0], 2, 1.75, "logits must be 1-D"),
    (np.zeros(0, f32), [], 0, 0.5, "sample of empty logits"),
    (np.zeros(2, f32), [2], 0, 0.5, "token_ids values must be in \\[0, vocab\\)"),
    (np.zeros(2, f32), [1], 0, 1.75, "allowed_length must be in \\[1, 64\\]"),
    (np.zeros(2, f32), [1], 2, NAN, "multiplier must be >= 1"),
])
def test_single_row_staged_checks(tw, device_hooks, logits, ids, allowed, mult, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        tw.sample_dry(logits, np.array(ids, i64), allowed, mult, 1.0, 0)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


def test_single_row_staged_reads_ids_flat(tw, device_hooks):
    x = (np.arange(10, dtype=f32) * 0.3)
    hist = np.array([[1, 2], [3, 1], [2, 3]], i64)
    assert tw.sample_dry(x, hist, 2, 1.75, 1.0, 4) == tw.sample_dry_cpu(x, hist.ravel(), 2, 1.75, 1.0, 4)


@pytest.mark.parametrize("kind,error,message", [
    ("malloc", "cudaErrorMemoryAllocation", "^cudaMalloc failed: out of memory$"),
    ("memcpy", "cudaErrorInvalidValue", "^H2D copy failed: invalid argument$"),
    ("launch", "cudaErrorLaunchOutOfResources", "^dry rewrite launch: too many resources requested for launch$"),
])
def test_single_row_staged_failures_free_buffers(tw, clean_device, kind, error, message):
    x = (np.arange(64, dtype=f32) * 0.1)
    hist = np.array([1, 2, 1, 2], i64)
    assert_staged_failure_frees(clean_device, lambda: tw.sample_dry(x, hist, 1, 1.75, 1.0, 0), kind,
                                getattr(clean_device, error), match=message)
    live = clean_device.counters()["live_bytes"]
    # A refused argument after staging frees the buffers too.
    with pytest.raises(ValueError, match=r"^allowed_length must be in \[1, 64\]$"):
        tw.sample_dry(x, hist, 0, 1.75, 1.0, 0)
    assert clean_device.counters()["live_bytes"] == live
