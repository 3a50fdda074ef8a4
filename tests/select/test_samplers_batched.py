"""Batched samplers and the batched decode step: the CPU forms against the NumPy rule model,
the staged and launch forms against the CPU forms, window widening with reruns of refused
rows only, fixed costs of a warm call, messages and failure paths."""
import numpy as np
import pytest

from helpers import sampling_oracle as oracle
from helpers import Buffer, assert_staged_failure_frees, device_memory, synchronize

f32 = np.float32
i64 = np.int64

# method, parameters after (logits, rows, n) up to t, as the Python forms take them
METHODS = [
    ("topp", (0.9,)), ("minp", (0.05,)), ("topa", (0.2,)), ("nsigma", (1.0,)), ("eta", (0.1,)),
    ("typical", (0.5,)), ("tfs", (0.9,)), ("topk", (5,)), ("xtc", (2, 0.6)),
]
FORMS = ["cpu", "staged", "launch"]


def call(tw, method, form, x, params, t, seeds, rows=None, n=None):
    rows = x.shape[0] if rows is None else rows
    n = x.shape[1] if n is None else n
    name = f"sample_{method}_batched"
    if form == "cpu":
        return getattr(tw, name + "_cpu")(x, rows, n, *params, t, seeds)
    if form == "staged":
        return getattr(tw, name)(x, rows, n, *params, t, seeds)
    with device_memory() as dev:
        out = getattr(tw, name + "_launch")(device_ptr(dev, x), rows, n, *params, t, seeds)
        synchronize()
    return out


def device_ptr(dev, x):
    """The device address of logits: a buffer's own (uploaded before a test counts
    allocations), or a fresh upload of a NumPy array."""
    return x.ptr if isinstance(x, Buffer) else dev.upload(x).ptr


def rows_with_margin(rng, rows, n):
    """Rows of distinct, well separated scores (no equal scores, no value near another)."""
    x = np.empty((rows, n), f32)
    for r in range(rows):
        x[r] = (rng.permutation(n) * rng.uniform(0.01, 0.05) + rng.standard_normal() ).astype(f32)
    return x


@pytest.mark.parametrize("method,params", METHODS)
def test_cpu_rows_follow_the_rule_model(tw, method, params):
    rng = np.random.default_rng(11)
    x = (rng.standard_normal((4, 57)) * 2).astype(f32)
    seeds = rng.integers(0, 2 ** 63, 4).astype(i64)
    got = call(tw, method, "cpu", x, params, 0.8, seeds)
    assert got.dtype == np.int64 and got.shape == (4,)
    for r in range(4):
        assert got[r] in oracle.acceptable_tokens(method, x[r], 0.8, int(seeds[r]), *params)


@pytest.mark.parametrize("method,params", METHODS)
@pytest.mark.parametrize("rows,n", [(3, 1), (3, 40), (5, 1024), (4, 1500), (2, 3000)])
def test_device_forms_match_cpu(tw, device_hooks, method, params, rows, n):
    rng = np.random.default_rng(rows * 7919 + n)
    x = (rng.standard_normal((rows, n)) * 3).astype(f32)
    seeds = rng.integers(-2 ** 63, 2 ** 63, rows).astype(i64)
    want = call(tw, method, "cpu", x, params, 1.0, seeds)
    for form in ("staged", "launch"):
        assert list(call(tw, method, form, x, params, 1.0, seeds)) == list(want), form


@pytest.mark.parametrize("method,params", METHODS)
def test_seeds_any_shape_and_tail_of_logits_ignored(tw, device_hooks, dev, method, params):
    rng = np.random.default_rng(2)
    x = (rng.standard_normal((6, 30)) * 2).astype(f32)
    seeds = rng.integers(0, 2 ** 40, 6).astype(i64)
    want = call(tw, method, "cpu", x, params, 1.3, seeds)
    assert list(call(tw, method, "staged", x, params, 1.3, seeds.reshape(2, 3))) == list(want)
    # The launch form reads rows x n floats from the address, nothing beyond.
    longer = np.concatenate([x.ravel(), np.full(17, 1e9, f32)])
    got = tw.__getattribute__(f"sample_{method}_batched_launch")(dev.upload(longer).ptr, 6, 30, *params, 1.3, seeds)
    synchronize()
    assert list(got) == list(want)


def test_topk_one_and_at_least_n(tw, device_hooks):
    x = np.array([[0.5, 3.0, 3.0, -1.0], [-0.0, 0.0, -2.0, -2.0]], f32)
    seeds = np.array([5, 6], i64)
    for form in FORMS:
        # k = 1: the best score, the lower id among equal scores; on the device +0 ranks above -0.
        got = call(tw, "topk", form, x, (1,), 1.0, seeds)
        assert got[0] == 1 and got[1] == (0 if form == "cpu" else 1)
    big = (np.arange(12, dtype=f32) * 0.1).reshape(2, 6)
    for form in ("staged", "launch"):
        assert list(call(tw, "topk", form, big, (100,), 1.0, seeds)) == \
            list(call(tw, "topk", "cpu", big, (100,), 1.0, seeds))


@pytest.mark.parametrize("top_n,probability", [(0, 1.0), (3, 0.0)])
def test_batched_xtc_without_drop_draws_from_whole_row(tw, device_hooks, top_n, probability):
    rng = np.random.default_rng(4)
    x = (rng.standard_normal((3, 50)) * 2).astype(f32)
    seeds = np.array([1, 2, 3], i64)
    plain = [oracle.acceptable_tokens("xtc", x[r], 1.0, int(seeds[r]), 0, 0.0) for r in range(3)]
    for form in FORMS:
        got = call(tw, "xtc", form, x, (top_n, probability), 1.0, seeds)
        assert all(got[r] in plain[r] for r in range(3))


# ---------------------------------------------------------------- window widening

def flat_row(n):
    return np.zeros(n, f32)


def peaked_row(rng, n):
    x = (rng.standard_normal(n) - 30).astype(f32)
    x[rng.integers(0, n)] = 10.0
    return x


@pytest.mark.parametrize("rows", [31, 32, 33, 40])
def test_only_refused_row_reruns(tw, device_hooks, rows):
    n = 3000
    rng = np.random.default_rng(rows)
    x = np.stack([peaked_row(rng, n) for _ in range(rows)])
    refused = rows - 1 if rows <= 32 else 32 + (rows - 32) // 2
    x[refused] = flat_row(n) + rng.uniform(0, 1e-3, n).astype(f32)
    seeds = rng.integers(0, 2 ** 62, rows).astype(i64)
    want = call(tw, "topp", "cpu", x, (0.9,), 1.0, seeds)
    call(tw, "topp", "launch", x, (0.9,), 1.0, seeds)  # grows the workspace once
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, "topp", "launch", x, (0.9,), 1.0, seeds)
    assert list(got) == list(want)
    if device_hooks:
        chunks = (rows + 31) // 32
        # One fused attempt per chunk, and one serial attempt (the whole row) for the chunk of
        # the refused row only.
        assert device_hooks.launch_count("batch_preset_kernel") == chunks + 1
        assert device_hooks.launch_count("emit_finish_b_kernel") == chunks
        assert device_hooks.launch_count("sample_serial_b_kernel") == 1
        assert device_hooks.counters()["stream_syncs"] == chunks + 1


def test_window_refused_twice(tw, device_hooks):
    # The best 1024 tokens hold half the mass, so the estimate asks for less than 8 x 1024;
    # the 8192-token window then still holds too little and the third window is the row.
    n = 40_000
    x = np.zeros((2, n), f32)
    x[0, :1024] = np.log(np.float64(n - 1024) / 1024)
    x[0] += np.linspace(0, 1e-3, n, dtype=f32)[::-1]
    x[1] = peaked_row(np.random.default_rng(3), n)
    seeds = np.array([17, 18], i64)
    want = call(tw, "topp", "cpu", x, (0.9,), 1.0, seeds)
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, "topp", "launch", x, (0.9,), 1.0, seeds)
    # A thousand near-equal weights: the draw may land on a neighbour within rounding.
    assert abs(got[0] - want[0]) <= 1 and got[1] == want[1]
    if device_hooks:
        assert device_hooks.launch_count("batch_preset_kernel") == 3
        assert device_hooks.launch_count("merge_level_b_kernel") > 0  # the 8192 window is merge-sorted


def flat_top_row(n, top):
    x = np.full(n, -30.0, f32)
    x[:top] = 0.0
    return x


@pytest.mark.parametrize("method,params,row,attempts", [
    # The run around the typical token reaches every window's end: 1024, 8192, the row.
    ("typical", (0.999,), np.linspace(0, -3, 9000, dtype=f32), 3),
    # Second differences are all 0 within 1024 equal weights (no cut: refused); the 8192
    # window sees the step at 5000 and cuts after the first two tokens, as the whole row does.
    ("tfs", (0.999,), flat_top_row(9000, 5000), 2),
])
def test_typical_and_tfs_grow_eightfold(tw, device_hooks, method, params, row, attempts):
    x = np.repeat(row[None, :], 2, axis=0)
    seeds = np.array([1, 2], i64)
    want = call(tw, method, "cpu", x, params, 1.0, seeds)
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, method, "launch", x, params, 1.0, seeds)
    assert all(got[r] in oracle.acceptable_tokens(method, x[r], 1.0, int(seeds[r]), *params) or
               got[r] == want[r] for r in range(2))
    if device_hooks:
        assert device_hooks.launch_count("batch_preset_kernel") == attempts
        assert device_hooks.launch_count("merge_level_b_kernel") > 0  # a window above 1024 was sorted


def test_minp_totals_only_after_a_refusal(tw, device_hooks):
    rng = np.random.default_rng(6)
    n = 2000
    x = np.stack([peaked_row(rng, n), peaked_row(rng, n)])
    seeds = np.array([3, 4], i64)
    if device_hooks:
        device_hooks.reset_counters()
    assert list(call(tw, "minp", "launch", x, (0.5,), 1.0, seeds)) == \
        list(call(tw, "minp", "cpu", x, (0.5,), 1.0, seeds))
    if device_hooks:
        assert device_hooks.launch_count("expmax_b_kernel") == 0
    x[1] = 0.0
    want = call(tw, "minp", "cpu", x, (0.5,), 1.0, seeds)
    call(tw, "minp", "launch", x, (0.5,), 1.0, seeds)
    if device_hooks:
        device_hooks.reset_counters()
    assert list(call(tw, "minp", "launch", x, (0.5,), 1.0, seeds)) == list(want)
    if device_hooks:
        assert device_hooks.launch_count("expmax_b_kernel") == 1
        assert device_hooks.launch_count("exptotal_b_kernel") == 1
        assert device_hooks.counters()["stream_syncs"] == 3  # two attempts and the totals' pass


def test_underflowing_threshold_takes_whole_row(tw, device_hooks):
    # nsigma = 1e30 keeps every token: the threshold weight underflows to 0, so the kept
    # set's estimate (T - W) / 0 is infinite. The next window is the whole row, not an
    # undefined conversion of infinity to an integer.
    n = 20_000
    rng = np.random.default_rng(8)
    x = (rng.standard_normal((1, n))).astype(f32)
    seeds = np.array([9], i64)
    want = call(tw, "nsigma", "cpu", x, (1e30,), 1.0, seeds)
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, "nsigma", "launch", x, (1e30,), 1.0, seeds)
    assert got[0] == want[0]
    if device_hooks:
        assert device_hooks.launch_count("batch_preset_kernel") == 2


def test_typical_zero_weight_neighbour(tw, device_hooks):
    # One token of weight 1, a thousand whose weights (2^-25) vanish beside it in a running
    # single-precision sum but not in the total, and a tail of weight 0: the run grows to the
    # right through all of them and must not step left of position 0 when it meets a zero
    # weight (deviation +inf).
    x = np.concatenate([[0.0], np.full(1000, -17.328680, f32), np.full(10, -1e30, f32)]).astype(f32)[None, :]
    x = np.repeat(x, 2, axis=0)
    seeds = np.array([0, 1], i64)
    for form in ("staged", "launch"):
        assert list(call(tw, "typical", form, x, (1.0,), 1.0, seeds)) == [0, 0]


# ---------------------------------------------------------------- fixed costs

def warm_counts(tw, clean_device, method, params, x, seeds):
    call(tw, method, "launch", x, params, 1.0, seeds)
    clean_device.reset_counters()
    call(tw, method, "launch", x, params, 1.0, seeds)
    c = clean_device.counters()
    return c, {"launches": c["launches"], "memsets": c["memsets"], "h2d": c["copies_h2d"],
               "d2h": c["copies_d2h"], "syncs": c["stream_syncs"], "mallocs": c["mallocs"]}


@pytest.mark.parametrize("method,params,n,launches", [
    ("topp", (0.9,), 1500, 13),    # preset, 8 rounds, finalize, 2 statistics, fused draw
    ("topp", (0.9,), 800, 7),      # preset, 2 statistics, emit, sort, weights, draw
    ("minp", (0.05,), 800, 5),     # no statistics
    ("eta", (0.1,), 1500, 16),     # rounds, statistics, emit, sort, weights, draw
    ("topk", (5,), 1500, 14),      # rounds, emit, sort, weights, draw
    ("xtc", (2, 0.5), 1500, 6),    # the whole row: emit, sort, one merge level, weights, draw
])
def test_warm_call_fixed_costs(tw, clean_device, dev, method, params, n, launches):
    rng = np.random.default_rng(1)
    x = dev.upload(np.stack([peaked_row(rng, n) for _ in range(3)]))
    seeds = np.array([1, 2, 3], i64)
    _, got = warm_counts(tw, clean_device, method, params, x, seeds)
    assert got == {"launches": launches, "memsets": 1, "h2d": 2, "d2h": 1, "syncs": 1, "mallocs": 0}


def test_decode_step_warm_call_fixed_costs(tw, clean_device, dev):
    rng = np.random.default_rng(2)
    x = np.stack([peaked_row(rng, 1500) for _ in range(3)])
    ids = np.array([1, 2, 3], i64)
    offs = np.array([0, 1, 1, 3], i64)
    seeds = np.array([1, 2, 3], i64)
    dx = dev.upload(x)
    for _ in range(2):
        clean_device.reset_counters()
        tw.decode_step_batched_launch(dx.ptr, 3, 1500, ids, offs, 1.3, 0.9, 1.0, seeds)
    c = clean_device.counters()
    # Seeds, mask, ids and offsets uploaded; bitmap, 8 rounds, finalize, 2 statistics, draw.
    assert (c["launches"], c["memsets"], c["copies_h2d"], c["copies_d2h"], c["stream_syncs"]) == (14, 1, 4, 1, 1)


# ---------------------------------------------------------------- checks

def bad_seeds(rows):
    return np.zeros(rows + 1, i64)


CHECKS = [
    # method, params, rows, n, t, seeds count, message
    ("topp", (0.0,), 2, 4, 1.0, 2, r"p must be in \(0, 1\]"),
    ("topp", (float("nan"),), 2, 4, 1.0, 2, r"p must be in \(0, 1\]"),
    ("topp", (1.0000001,), 2, 4, 1.0, 2, r"p must be in \(0, 1\]"),
    ("minp", (1.5,), 2, 4, 1.0, 2, r"min_p must be in \(0, 1\]"),
    ("topa", (0.0,), 2, 4, 1.0, 2, r"top_a must be in \(0, 1\]"),
    ("nsigma", (-1.0,), 2, 4, 1.0, 2, "nsigma must be > 0"),
    ("eta", (2.0,), 2, 4, 1.0, 2, r"eta must be in \(0, 1\]"),
    ("typical", (0.0,), 2, 4, 1.0, 2, r"typical must be in \(0, 1\]"),
    ("tfs", (0.0,), 2, 4, 1.0, 2, r"z must be in \(0, 1\]"),
    ("topk", (0,), 2, 4, 1.0, 2, "k must be >= 1"),
    ("xtc", (-1, 0.5), 2, 4, 1.0, 2, "top_n must be >= 0"),
    ("xtc", (1, float("nan")), 2, 4, 1.0, 2, r"probability must be in \[0, 1\]"),
    # the parameter before the temperature, the temperature before the seeds
    ("topp", (0.0,), 2, 4, 0.0, 3, r"p must be in \(0, 1\]"),
    ("topp", (0.5,), 2, 4, float("nan"), 3, "temperature must be > 0"),
    ("nsigma", (1e30,), 2, 4, 1.0, 3, "seeds must have one entry per row"),
    # shape first
    ("topp", (0.0,), -1, 4, 0.0, 0, "rows must be >= 0"),
    ("topk", (0,), 2, 0, 0.0, 3, "sample of empty logits"),
    ("topk", (0,), 0, 0, 1.0, 0, "sample of empty logits"),
]


@pytest.mark.parametrize("method,params,rows,n,t,nseeds,message", CHECKS)
@pytest.mark.parametrize("form", FORMS)
def test_argument_checks(tw, device_hooks, dev, form, method, params, rows, n, t, nseeds, message):
    x = np.zeros((max(rows, 0), max(n, 0)), f32)
    x = dev.upload(x) if form == "launch" else x
    seeds = np.zeros(nseeds, i64)
    if device_hooks:
        device_hooks.reset_counters()
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(tw, method, form, x, params, t, seeds, rows, n)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0


@pytest.mark.parametrize("form", ["cpu", "staged"])
def test_logits_shape_checks(tw, form):
    seeds = np.zeros(2, i64)
    for x, rows, n, message in [(np.zeros(8, f32), 2, 4, "logits must be 2-D"),
                                (np.zeros((2, 5), f32), 2, 4, r"logits shape must be \[rows, n\]"),
                                (np.zeros((2, 5), f32), -2, 5, "rows must be >= 0")]:
        with pytest.raises(ValueError, match=f"^{message}$"):
            call(tw, "minp", form, x, (0.1,), 1.0, seeds, rows, n)


@pytest.mark.parametrize("method,params", METHODS)
@pytest.mark.parametrize("form", FORMS)
def test_zero_rows(tw, device_hooks, dev, method, params, form):
    x = np.zeros((0, 7), f32)
    x = dev.upload(x) if form == "launch" else x
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, method, form, x, params, 1.0, np.zeros(0, i64))
    assert got.dtype == np.int64 and got.shape == (0,)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0


def test_temperature_rounding_to_zero_is_refused_by_the_sampler(tw, device_hooks):
    x = np.zeros((1, 4), f32)
    for form in FORMS:
        with pytest.raises(ValueError, match="^temperature must be > 0$"):
            call(tw, "topp", form, x, (0.5,), 1e-50, np.zeros(1, i64))


# ---------------------------------------------------------------- failures

FAILURES = [
    # kind, nth, error, message of the launch form
    ("memcpy", 1, "cudaErrorInvalidValue", "^batch args upload failed: invalid argument$"),
    ("memset", 1, "cudaErrorInvalidValue", "^workspace memset memset failed: invalid argument$"),
    ("launch", 2, "cudaErrorLaunchOutOfResources", "^batch selection launch: too many resources requested for launch$"),
    ("launch", 12, "cudaErrorLaunchOutOfResources", "^batch mass launch: too many resources requested for launch$"),
    ("launch", 13, "cudaErrorLaunchOutOfResources", "^batch emit\\+finish launch: too many resources requested for launch$"),
    ("stream_sync", 1, "cudaErrorIllegalAddress", "^batch sampling failed: an illegal memory access was encountered$"),
    ("memcpy", 3, "cudaErrorInvalidValue", "^batch token readback failed$"),
]


@pytest.mark.parametrize("kind,nth,error,message", FAILURES)
def test_launch_form_failures(tw, clean_device, dev, kind, nth, error, message):
    rng = np.random.default_rng(0)
    x = np.stack([peaked_row(rng, 1500) for _ in range(2)])
    dx = dev.upload(x)
    seeds = np.array([1, 2], i64)
    call(tw, "topp", "launch", dx, (0.9,), 1.0, seeds)  # warm: no allocation below
    live = clean_device.counters()["live_bytes"]
    clean_device.inject_failure(kind, getattr(clean_device, error), nth=nth)
    try:
        with pytest.raises(RuntimeError, match=message):
            tw.sample_topp_batched_launch(dx.ptr, 2, 1500, 0.9, 1.0, seeds)
    finally:
        clean_device.clear_failures()
    assert clean_device.peek_last_error() == 0
    assert clean_device.counters()["live_bytes"] == live
    clean_device.device_synchronize()
    assert list(call(tw, "topp", "launch", x, (0.9,), 1.0, seeds)) == list(call(tw, "topp", "cpu", x, (0.9,), 1.0, seeds))


@pytest.mark.parametrize("kind,error,message", [
    ("malloc", "cudaErrorMemoryAllocation", "^cudaMalloc failed: out of memory$"),
    ("memcpy", "cudaErrorInvalidValue", "^H2D copy failed: invalid argument$"),
])
def test_staged_failures_free_buffers(tw, clean_device, kind, error, message):
    x = np.zeros((2, 64), f32)
    seeds = np.array([1, 2], i64)
    assert_staged_failure_frees(clean_device, lambda: call(tw, "typical", "staged", x, (0.5,), 1.0, seeds),
                                kind, getattr(clean_device, error), match=message)


def test_staged_device_fault_frees_buffers(tw, clean_device):
    x = np.zeros((2, 64), f32)
    seeds = np.array([1, 2], i64)
    call(tw, "minp", "staged", x, (0.5,), 1.0, seeds)
    live = clean_device.counters()["live_bytes"]
    clean_device.post_async_error(clean_device.cudaErrorIllegalAddress, sticky=False)
    try:
        with pytest.raises(RuntimeError, match="^(H2D copy|batch sampling) failed"):
            call(tw, "minp", "staged", x, (0.5,), 1.0, seeds)
    finally:
        clean_device.reset_device()
    assert clean_device.counters()["live_bytes"] == live


# ---------------------------------------------------------------- mirostat

def mirostat_batched(tw, form, x, mus, seeds, tau=5.0, eta=0.1, t=1.0, rows=None, n=None):
    rows = x.shape[0] if rows is None else rows
    n = x.shape[1] if n is None else n
    if form == "cpu":
        return tw.sample_mirostat_batched_cpu(x, rows, n, mus, tau, eta, t, seeds)
    if form == "staged":
        return tw.sample_mirostat_batched(x, rows, n, mus, tau, eta, t, seeds)
    with device_memory() as dev:
        return tw.sample_mirostat_batched_launch(device_ptr(dev, x), rows, n, mus, tau, eta, t, seeds)


def test_mirostat_rows_are_single_row_calls(tw, device_hooks, dev):
    rng = np.random.default_rng(12)
    x = (rng.standard_normal((3, 1500)) * 2).astype(f32)
    mus = np.array([2.0, 6.0, 40.0], f32)
    seeds = np.array([4, -5, 6], i64)
    rows = [tw.sample_mirostat_launch(dev.upload(x[r]).ptr, 1500, float(mus[r]), 5.0, 0.1, 1.0, int(seeds[r]) % 2 ** 64)
            for r in range(3)]
    for form in ("staged", "launch"):
        toks, new_mus = mirostat_batched(tw, form, x, mus, seeds)
        assert toks.dtype == np.int64 and new_mus.dtype == np.float32
        assert [(int(a), float(b)) for a, b in zip(toks, new_mus)] == [(a, float(f32(b))) for a, b in rows]
    toks, new_mus = mirostat_batched(tw, "cpu", x, mus, seeds)
    assert list(toks[:2]) == [a for a, _ in rows[:2]]


@pytest.mark.parametrize("form", FORMS)
def test_mirostat_checks(tw, device_hooks, dev, form):
    x = np.zeros((2, 4), f32)
    x = dev.upload(x) if form == "launch" else x
    empty = np.zeros((0, 4), f32)
    empty = dev.upload(empty) if form == "launch" else empty
    if device_hooks:
        device_hooks.reset_counters()
    seeds = np.zeros(2, i64)
    cases = [
        (dict(mus=np.array([1.0, np.nan], f32)), "mu must be finite"),
        (dict(mus=np.array([1.0, np.inf], f32), tau=0.0), "tau must be > 0"),
        (dict(mus=np.zeros((2, 1), f32)), "mus must be 1-D with one entry per row"),
        (dict(mus=np.zeros(3, f32), eta=float("nan")), "eta must be > 0"),
        (dict(mus=np.zeros(3, f32), t=0.0), "temperature must be > 0"),
        (dict(mus=np.zeros(2, f32), seeds=np.zeros(3, i64)), "seeds must have one entry per row"),
    ]
    for kwargs, message in cases:
        kwargs.setdefault("seeds", seeds)
        with pytest.raises(ValueError, match=f"^{message}$"):
            mirostat_batched(tw, form, x, **kwargs)
    if device_hooks:
        # The bodies leave each mu's finiteness to the sampler, which checks them all first.
        assert device_hooks.counters()["launches"] == 0
        device_hooks.reset_counters()
    toks, new_mus = mirostat_batched(tw, form, empty, np.zeros(0, f32), np.zeros(0, i64))
    assert toks.shape == (0,) and new_mus.shape == (0,) and new_mus.dtype == np.float32
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0


# ---------------------------------------------------------------- batched decode step

def decode(tw, form, x, ids, offs, penalty, p, t, seeds, rows=None, n=None):
    rows = x.shape[0] if rows is None else rows
    n = x.shape[1] if n is None else n
    if form == "cpu":
        return tw.decode_step_batched_cpu(x, rows, n, ids, offs, penalty, p, t, seeds)
    if form == "staged":
        return tw.decode_step_batched(x, rows, n, ids, offs, penalty, p, t, seeds)
    with device_memory() as dev:
        return tw.decode_step_batched_launch(device_ptr(dev, x), rows, n, ids, offs, penalty, p, t, seeds)


def ragged(lists):
    ids = np.array(sum(lists, []), i64)
    offs = np.concatenate([[0], np.cumsum([len(h) for h in lists])]).astype(i64)
    return ids, offs


@pytest.mark.parametrize("rows,n", [(3, 30), (40, 200), (3, 2500)])
def test_decode_step_forms_agree(tw, device_hooks, rows, n):
    rng = np.random.default_rng(rows + n)
    x = (rng.standard_normal((rows, n)) * 2).astype(f32)
    # Rows without history between rows with repeated ids; the second chunk of 40 rows
    # starts its ids at offs[32].
    lists = [[] if r % 3 == 1 else [int(v) for v in rng.integers(0, n, 1 + r % 5)] * 2 for r in range(rows)]
    ids, offs = ragged(lists)
    seeds = rng.integers(0, 2 ** 63, rows).astype(i64)
    want = decode(tw, "cpu", x, ids, offs, 1.8, 0.9, 0.8, seeds)
    for r in range(rows):
        row = tw.repetition_penalty_cpu(x[r], lists[r], 1.8)
        assert want[r] in oracle.acceptable_tokens("topp", row, 0.8, int(seeds[r]), 0.9)
    for form in ("staged", "launch"):
        assert list(decode(tw, form, x, ids, offs, 1.8, 0.9, 0.8, seeds)) == list(want), form


def test_decode_step_penalises_each_row_from_its_own_history(tw, device_hooks):
    # Token 2 leads in every row; only row 1's history holds it, so only row 1 moves to 9.
    x = np.full((3, 16), -50.0, f32)
    x[:, 2], x[:, 9] = 4.0, 2.5
    ids, offs = ragged([[9], [2, 2], []])
    seeds = np.array([1, 2, 3], i64)
    for form in FORMS:
        assert list(decode(tw, form, x, ids, offs, 2.0, 0.5, 1.0, seeds)) == [2, 9, 2]


@pytest.mark.parametrize("ids,offs,penalty", [
    ([], [0, 0, 0], 1.7),         # no history at all
    ([1, 2, 3], [0, 2, 3], 1.0),  # a penalty of 1
])
def test_decode_step_without_penalty_is_topp(tw, device_hooks, ids, offs, penalty):
    rng = np.random.default_rng(5)
    x = (rng.standard_normal((2, 1500)) * 3).astype(f32)
    seeds = np.array([8, 9], i64)
    if device_hooks:
        device_hooks.reset_counters()
    got = decode(tw, "launch", x, np.array(ids, i64), np.array(offs, i64), penalty, 0.9, 1.0, seeds)
    if device_hooks:
        assert device_hooks.launch_count("penalty_bitmap_b_kernel") == 0
    assert list(got) == list(call(tw, "topp", "launch", x, (0.9,), 1.0, seeds))


DECODE_CHECKS = [
    # rows, n, ids, offs, penalty, p, t, seeds count, message
    (-1, 4, [], [0], 1.0, 0.9, 1.0, 0, "rows must be >= 0"),
    (1, 0, [], [0, 0], 1.0, 0.9, 1.0, 1, "sample of empty logits"),
    (2, 4, [], [0, 0], 1.0, 0.9, 1.0, 2, "sampled_ids offsets must have rows \\+ 1 entries"),
    (2, 4, [1, 2], [0, 2, 1], 1.0, 0.9, 1.0, 2, "sampled_ids offsets must start at 0 and end at its length"),
    (2, 4, [1], [0, 2, 1], 1.0, 0.9, 1.0, 2, "sampled_ids offsets must be non-decreasing"),
    (2, 4, [4], [0, 1, 1], 0.0, 0.0, 0.0, 0, "sampled_ids entries must be in \\[0, vocab\\)"),
    (2, 4, [], [0, 0, 0], 0.0, 0.0, 0.0, 0, "penalty must be > 0"),
    (2, 4, [], [0, 0, 0], float("nan"), 0.9, 1.0, 2, "penalty must be > 0"),
    (2, 4, [], [0, 0, 0], 1.0, 1.5, 0.0, 0, "p must be in \\(0, 1\\]"),
    (2, 4, [], [0, 0, 0], 1.0, 0.9, 0.0, 0, "temperature must be > 0"),
    (2, 4, [], [0, 0, 0], 1.0, 0.9, 1.0, 3, "seeds must have one entry per row"),
    (0, 4, [], [0], 0.0, 0.9, 1.0, 0, "penalty must be > 0"),  # also without rows
]


@pytest.mark.parametrize("rows,n,ids,offs,penalty,p,t,nseeds,message", DECODE_CHECKS)
@pytest.mark.parametrize("form", FORMS)
def test_decode_step_checks(tw, device_hooks, dev, form, rows, n, ids, offs, penalty, p, t, nseeds, message):
    x = np.zeros((max(rows, 0), max(n, 0)), f32)
    x = dev.upload(x) if form == "launch" else x
    if device_hooks:
        device_hooks.reset_counters()
    with pytest.raises(ValueError, match=f"^{message}$"):
        decode(tw, form, x, np.array(ids, i64), np.array(offs, i64), penalty, p, t, np.zeros(nseeds, i64), rows, n)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0


@pytest.mark.parametrize("kind,nth,message", [
    ("memcpy", 3, "^batch decode args upload failed: invalid argument$"),
    ("launch", 2, "^batch decode selection launch: too many resources requested for launch$"),
    ("launch", 11, "^batch decode selection launch: too many resources requested for launch$"),
    ("launch", 12, "^batch decode mass launch: too many resources requested for launch$"),
    ("launch", 14, "^batch decode emit\\+finish launch: too many resources requested for launch$"),
    ("stream_sync", 1, "^batch decode failed: invalid argument$"),
    ("memcpy", 5, "^batch decode readback failed$"),
])
def test_decode_step_failures(tw, clean_device, dev, kind, nth, message):
    rng = np.random.default_rng(0)
    x = dev.upload(np.stack([peaked_row(rng, 1500) for _ in range(2)]))
    ids, offs = ragged([[1, 2], [3]])
    seeds = np.array([1, 2], i64)
    decode(tw, "launch", x, ids, offs, 1.3, 0.9, 1.0, seeds)
    live = clean_device.counters()["live_bytes"]
    clean_device.inject_failure(kind, clean_device.cudaErrorInvalidValue if kind != "launch"
                                else clean_device.cudaErrorLaunchOutOfResources, nth=nth)
    try:
        with pytest.raises(RuntimeError, match=message):
            decode(tw, "launch", x, ids, offs, 1.3, 0.9, 1.0, seeds)
    finally:
        clean_device.clear_failures()
    assert clean_device.peek_last_error() == 0
    assert clean_device.counters()["live_bytes"] == live


def test_long_rows(tw, device_hooks):
    # Two rows of 152,000 tokens: a peaked one drawn in the first window, a flat one whose
    # nucleus needs the whole row.
    n = 152_000
    rng = np.random.default_rng(15)
    x = np.stack([peaked_row(rng, n), rng.uniform(0, 1e-3, n).astype(f32)])
    seeds = np.array([3, 4], i64)
    want = call(tw, "topp", "cpu", x, (0.9,), 1.0, seeds)
    if device_hooks:
        device_hooks.reset_counters()
    got = call(tw, "topp", "launch", x, (0.9,), 1.0, seeds)
    # Near-equal weights: the drawn rank, not the token, agrees to rounding.
    rank = np.empty(n, np.int64)
    rank[np.argsort(-x[1], kind="stable")] = np.arange(n)
    assert got[0] == want[0] and abs(rank[got[1]] - rank[want[1]]) < n // 1000
    if device_hooks:
        assert device_hooks.launch_count("batch_preset_kernel") == 2


def test_tfs_cut_from_the_window_largest_difference(tw, device_hooks):
    # A known difference: on a row longer than its window the device takes the largest
    # second difference from the window. Here the window of 1024 holds only the gentle
    # step after the first token and cuts after three; the whole row's largest difference
    # (the drop at 1100) makes the CPU cut after two.
    n = 2000
    x = np.zeros(n, f32)
    x[0], x[1100:] = 0.1, -5.0
    x = np.repeat(x[None, :], 24, axis=0)
    seeds = np.arange(24, dtype=i64)
    cpu = call(tw, "tfs", "cpu", x, (0.5,), 1.0, seeds)
    dev = call(tw, "tfs", "launch", x, (0.5,), 1.0, seeds)
    assert set(cpu.tolist()) == {0, 1} and set(dev.tolist()) == {0, 1, 2}
