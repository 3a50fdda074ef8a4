"""The batched decode step charges every sampled id to its own row: histories whose first or
last id alone decides a row's token, next to empty rows and across the 32-row chunk edge."""
import numpy as np
import pytest


f32, i64 = np.float32, np.int64
LEAD, SECOND = 7, 9  # every row: logit 10 at token 7, 5 at token 9, -20 elsewhere


def ragged(lists):
    ids = np.array([v for h in lists for v in h], i64)
    offs = np.concatenate([[0], np.cumsum([len(h) for h in lists])]).astype(i64)
    return ids, offs


def expected(lists):
    """With penalty 1000 and p = 0.1 a row whose history holds token 7 draws 9, any other row 7."""
    return [SECOND if LEAD in h else LEAD for h in lists]


# Each table puts token 7 at a row's first or last position, right next to a row boundary,
# with the neighbouring rows' ids never 7 (an id charged one row off changes two tokens).
HISTORIES = {
    "second_row_first_id": [[3], [7, 11]],
    "empty_first_row": [[], [7, 11]],
    "first_row_last_id": [[11, 7], [3]],
    "empty_row_between": [[11, 7], [], [7, 11]],
    "empty_row_before_last": [[7], [11, 3], [], [7]],
    "single_ids": [[7], [3], [7], [11], [7]],
    "trailing_empty": [[3, 11], [7], []],
    "chunk_edge": [[3]] * 31 + [[11, 7], [7, 3], [], [7]],
}


def run(tw, dev, form, x, lists, seeds):
    rows, n = x.shape
    ids, offs = ragged(lists)
    if form == "cpu":
        return tw.decode_step_batched_cpu(x, rows, n, ids, offs, 1000.0, 0.1, 1.0, seeds)
    if form == "staged":
        return tw.decode_step_batched(x, rows, n, ids, offs, 1000.0, 0.1, 1.0, seeds)
    return tw.decode_step_batched_launch(dev.upload(x).ptr, rows, n, ids, offs, 1000.0, 0.1, 1.0, seeds)


@pytest.mark.parametrize("n", [16, 1500])  # 1500: a window narrower than the row
@pytest.mark.parametrize("name", sorted(HISTORIES))
@pytest.mark.parametrize("form", ["cpu", "staged", "launch"])
def test_each_row_is_penalised_by_its_own_history(tw, dev, form, name, n):
    lists = HISTORIES[name]
    rows = len(lists)
    x = np.full((rows, n), -20.0, f32)
    x[:, LEAD], x[:, SECOND] = 10.0, 5.0
    seeds = np.arange(rows, dtype=i64) * 7919
    assert list(run(tw, dev, form, x, lists, seeds)) == expected(lists)


def test_rows_agree_with_single_row_decode_steps(tw, dev):
    # Random rows against the single-row decode step, row by row: same penalty, p, t, seed.
    rng = np.random.default_rng(4)
    rows, n = 6, 48
    x = np.round(rng.standard_normal((rows, n)) * 8).astype(f32)
    lists = [[int(v) for v in rng.integers(0, n, k)] for k in (4, 0, 1, 9, 0, 3)]
    ids, offs = ragged(lists)
    seeds = rng.integers(0, 2**62, rows).astype(i64)
    want = [tw.decode_step(x[r], np.array(lists[r], i64), 3.0, 0.5, 0.8, int(seeds[r])) for r in range(rows)]
    for form in ("cpu", "staged", "launch"):
        if form == "launch":
            got = tw.decode_step_batched_launch(dev.upload(x).ptr, rows, n, ids, offs, 3.0, 0.5, 0.8, seeds)
        else:
            got = getattr(tw, "decode_step_batched" + ("_cpu" if form == "cpu" else ""))(
                x, rows, n, ids, offs, 3.0, 0.5, 0.8, seeds)
        assert list(got) == want, form
