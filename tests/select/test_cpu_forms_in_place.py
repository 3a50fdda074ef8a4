"""The sampler and penalty CPU forms read their arrays in place: a float32 C-contiguous
argument is the caller's own memory, so it must come back bit for bit unchanged and no result
may share memory with it; an argument that needs converting (float64, Fortran order, a strided
view) gives the same result as its float32 C-contiguous copy."""
import numpy as np
import pytest

ROWS, N = 3, 4099
HIST = [[5, 17, 5, 4000], [], [1, 2, 3, 1, 2, 3, 1, 2]]
IDS = np.array(sum(HIST, []), np.int64)
OFFS = np.cumsum([0] + [len(h) for h in HIST]).astype(np.int64)
SEEDS = np.array([11, 12, 13], np.int64)


def one_row(name, *args):
    return lambda tw, x: getattr(tw, name)(x, *args)


def batched(name, *args, **kw):
    return lambda tw, x: getattr(tw, name)(x, ROWS, N, *args, **kw)


SINGLE = {
    "repetition_penalty": one_row("repetition_penalty_cpu", HIST[0], 1.3),
    "logit_penalties": one_row("logit_penalties_cpu", HIST[2], 1.3, 0.2, 0.1),
    "topp": one_row("sample_topp_cpu", 0.9, 0.7, 1),
    "topk": one_row("sample_topk_cpu", 40, 0.7, 1),
    "minp": one_row("sample_minp_cpu", 0.05, 0.7, 1),
    "typical": one_row("sample_typical_cpu", 0.5, 0.7, 1),
    "xtc": one_row("sample_xtc_cpu", 2, 0.5, 0.7, 1),
    "mirostat": one_row("sample_mirostat_cpu", 5.0, 5.0, 0.1, 0.7, 1),
    "dry": lambda tw, x: tw.sample_dry_cpu(x, np.array(HIST[2], np.int64), 2, 1.75, 0.7, 1),
}
BATCHED = {
    "logit_penalties": batched("logit_penalties_batched_cpu", IDS, OFFS, 1.3, 0.2, 0.1),
    "topp": batched("sample_topp_batched_cpu", 0.9, 0.7, SEEDS),
    "topk": batched("sample_topk_batched_cpu", 40, 0.7, SEEDS),
    "xtc": batched("sample_xtc_batched_cpu", 2, 0.5, 0.7, SEEDS),
    "mirostat": batched("sample_mirostat_batched_cpu", np.full(ROWS, 5.0, np.float32), 5.0, 0.1, 0.7, SEEDS),
    "decode_step": batched("decode_step_batched_cpu", IDS, OFFS, 1.3, 0.9, 0.7, seeds=SEEDS),
    "dry": batched("sample_dry_batched_cpu", IDS, OFFS, 2, 1.75, 0.7, seeds=SEEDS),
}


def arrays(result):
    return [np.asarray(r) for r in (result if isinstance(result, tuple) else (result,))]


def check(tw, call, x, converted):
    keep = x.copy()
    got = call(tw, x)
    assert x.tobytes() == keep.tobytes()
    for a in arrays(got):
        assert not np.shares_memory(a, x)
    for conv in converted:
        for a, b in zip(arrays(call(tw, conv)), arrays(got)):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", sorted(SINGLE))
def test_single_row_forms(tw, name):
    x = np.random.default_rng(1).standard_normal(N).astype(np.float32) * 3
    wide = np.zeros(2 * N, np.float32)
    wide[::2] = x
    check(tw, SINGLE[name], x, [x.astype(np.float64), wide[::2]])


@pytest.mark.parametrize("name", sorted(BATCHED))
def test_batched_forms(tw, name):
    x = np.random.default_rng(2).standard_normal((ROWS, N)).astype(np.float32) * 3
    check(tw, BATCHED[name], x, [x.astype(np.float64), np.asfortranarray(x)])
