"""DRY's process-wide scratch and pairs buffers grow by allocating a larger buffer and freeing
the old one. A failed free of the old buffer is ignored: the call, and the next one, still give
the CPU form's token, and no error is left for a later launch check to report."""
import os
import subprocess
import sys
import textwrap

# The buffers only grow, once per process: a fresh interpreter knows their sizes, so each
# step below is sure to grow what it names before the injected free failure is consumed.
SCRIPT = textwrap.dedent("""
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
    run = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True,
                         env=dict(os.environ), timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        f"{name} same left 0 next same"
        for name in ("none", "scratch", "scratch", "scratch+pairs", "scratch+pairs")
    ]
