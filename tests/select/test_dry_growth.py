"""DRY's process-wide scratch and pairs buffers grow by allocating a larger buffer and freeing
the old one. A failed free of the old buffer is ignored: the call, and the next one, still give
the CPU form's token, and no error is left for a later launch check to report. A failed
allocation of the larger buffer leaves the old one whole and in use: a later call that fits it
allocates nothing and gives the CPU form's token."""
import os
import subprocess
import sys
import textwrap

import pytest


def run_fresh(script, *args):
    """Runs `script` in a fresh interpreter (the buffers' sizes then depend on it alone);
    its stdout lines."""
    run = subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


# Both scripts' device buffers and rows; a row's draw depends on DRY's rewrite.
COMMON = textwrap.dedent("""
    import numpy as np, _tarnwick as tw, _simt_hooks as h

    def upload(a):
        a = np.ascontiguousarray(a)
        p = h.malloc(max(a.nbytes, 1))
        h.write(p, a)
        return p

    rng = np.random.default_rng(0)
    hist = np.array([1, 2, 3, 1, 2, 5, 1, 2], np.int64)

    def row(n):
        x = np.round(rng.standard_normal(n) * 4).astype(np.float32)
        x[3] = x.max() + 0.5   # penalised (1 2 -> 3): the draw depends on the rewrite
        return x
""")

# The buffers only grow, once per process: a fresh interpreter knows their sizes, so each
# step below is sure to grow what it names before the injected free failure is consumed.
SCRIPT = COMMON + textwrap.dedent("""
    def single(form, n, seed):
        x = row(n)
        want = tw.sample_dry_cpu(x, hist, 2, 1.75, 1.0, seed)
        if form == "staged":
            return want, tw.sample_dry(x, hist, 2, 1.75, 1.0, seed)
        return want, tw.sample_dry_launch(upload(x), n, upload(hist), hist.size, 2, 1.75, 1.0, seed)

    def batched(form, rows, n, seed):
        x = np.stack([row(n) for _ in range(rows)])
        ids = np.concatenate([hist] * rows)
        offs = np.arange(rows + 1, dtype=np.int64) * hist.size
        seeds = np.arange(rows, dtype=np.int64) + seed
        want = list(tw.sample_dry_batched_cpu(x, rows, n, ids, offs, 2, 1.75, 1.0, seeds))
        if form == "staged":
            return want, list(tw.sample_dry_batched(x, rows, n, ids, offs, 2, 1.75, 1.0, seeds))
        return want, list(tw.sample_dry_batched_launch(upload(x), rows, n, ids, offs, 2, 1.75, 1.0, seeds))

    # Steps: (what grows, how many frees fail, the call). The first call makes the buffers;
    # every later one asks for more than any call before it.
    steps = [
        ("none", 0, lambda: single("launch", 64, 1)),
        ("scratch", 1, lambda: single("launch", 3000, 2)),
        ("scratch", 1, lambda: single("staged", 5000, 3)),
        ("scratch+pairs", 2, lambda: batched("launch", 3, 5000, 4)),
        ("scratch+pairs", 2, lambda: batched("staged", 40, 2000, 5)),
    ]
    for name, fails, call in steps:
        if fails:
            h.inject_failure("free", h.cudaErrorInvalidValue, nth=1, times=fails)
        try:
            want, got = call()
            print(name, "same" if want == got else f"differs {got} {want}", end=" ")
        except Exception as e:
            print(name, "raised", type(e).__name__, e, end=" ")
        h.clear_failures()
        print("left", h.get_last_error(), end=" ")
        # The next call finds no error either and draws the CPU form's token.
        want, got = single("launch", 64, 9)
        print("next", "same" if want == got else "differs")
""")


def test_failed_free_on_growth_leaves_no_error(hooks):
    assert run_fresh(SCRIPT) == [
        f"{name} same left 0 next same"
        for name in ("none", "scratch", "scratch", "scratch+pairs", "scratch+pairs")
    ]


# Every device buffer is uploaded before the failing call, so that nothing allocated after it
# can take the old buffer's memory were it freed: a kernel writing there then faults on the
# memcheck build and is reported by AddressSanitizer.
FAILED_GROWTH = COMMON + textwrap.dedent("""
    import sys
    d_hist = upload(hist)

    def single(n, seed):
        x = row(n)
        d_x = upload(x)
        return (lambda: tw.sample_dry_launch(d_x, n, d_hist, hist.size, 2, 1.75, 1.0, seed),
                tw.sample_dry_cpu(x, hist, 2, 1.75, 1.0, seed))

    def batched(rows, n, seed):
        x = np.stack([row(n) for _ in range(rows)])
        ids = np.concatenate([hist] * rows)
        offs = np.arange(rows + 1, dtype=np.int64) * hist.size
        seeds = np.arange(rows, dtype=np.int64) + seed
        d_x = upload(x)
        return (lambda: list(tw.sample_dry_batched_launch(d_x, rows, n, ids, offs, 2, 1.75, 1.0, seeds)),
                list(tw.sample_dry_batched_cpu(x, rows, n, ids, offs, 2, 1.75, 1.0, seeds)))

    def check(call):
        run, want = call
        got = run()
        return "same" if got == want else f"differs {got} {want}"

    # Fresh process: this call makes scratch for 64 floats and pairs for one row.
    print("first", check(single(64, 1)))
    which = sys.argv[1]
    if which == "scratch":   # 5000 floats: the growth is the call's first allocation
        grow, nth = single(5000, 2), 1
    else:                    # 3 rows of 16 fit the scratch; the ids and offsets come first
        grow, nth = batched(3, 16, 2), 3
    fits, again = single(64, 3), grow
    h.inject_failure("malloc", h.cudaErrorMemoryAllocation, nth=nth)
    try:
        grow[0]()
        print("growth did not fail")
    except RuntimeError as e:
        print("growth", e)
    h.clear_failures()
    print("left", h.get_last_error())
    mallocs = h.counters()["mallocs"]
    print("fits", check(fits), "mallocs", h.counters()["mallocs"] - mallocs)
    print("again", check(again))
""")


@pytest.mark.parametrize("which", ["scratch", "pairs"])
def test_failed_growth_keeps_the_old_buffer(hooks, which):
    assert run_fresh(FAILED_GROWTH, which) == [
        "first same",
        f"growth dry {which} alloc failed",
        "left 0",
        "fits same mallocs 0",
        "again same",
    ]
