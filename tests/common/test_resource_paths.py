"""Error and resource paths no other test reaches: a failed free, a failed set-up of the
selection engine's pinned argument ring, and the tuner's wait for each candidate's end event."""
import itertools
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from helpers import synchronize


def test_failed_free_leaves_no_error_behind(tw, clean_device, dev):
    x = np.arange(100, dtype=np.float32)
    clean_device.inject_failure("free", clean_device.cudaErrorInvalidValue, nth=1)
    np.testing.assert_array_equal(tw.axpy(x, 2.0, 1.0), x * 2 + 1)
    assert clean_device.counters()["frees"] == 1  # the second buffer went; the first one failed
    assert clean_device.get_last_error() == 0
    # The next launch check must not find the failed free's error either.
    y = dev.zeros(100, np.float32)
    tw.axpy_launch(dev.upload(x).ptr, y.ptr, 100, 1.0, 0.0)
    synchronize()
    np.testing.assert_array_equal(y.get(), x)


# The ring is made on first use, once per process: a fresh interpreter fails its set-up at
# several points in turn (a failed set-up leaves no ring), then makes it.
RING_FAILURES = [
    ("host_alloc", 1, "pinned arg ring alloc failed: out of memory"),
    ("event_create", 1, "arg ring event create failed"),
    ("event_create", 17, "arg ring event create failed"),
    ("event_create", 32, "arg ring event create failed"),
]
RING_SCRIPT = textwrap.dedent("""
    import numpy as np, _tarnwick as tw, _simt_hooks as h
    x = np.random.default_rng(0).standard_normal(300).astype(np.float32)
    want = np.argsort(-x, kind="stable")[:5]
    for kind, nth in {cases!r}:
        h.inject_failure(kind, h.cudaErrorMemoryAllocation, nth=nth)
        try:
            tw.topk(x, 5)
        except RuntimeError as e:
            print("error:", e)
        else:
            print("no error")
        h.clear_failures()
        c = h.counters()
        print("pinned:", c["live_host_bytes"], c["host_allocs"] - c["host_frees"], h.get_last_error())
    vals, idxs = tw.topk(x, 5)
    print("retry:", np.array_equal(idxs, want), h.counters()["live_host_bytes"] > 0)
""")


def test_failed_ring_setup_leaks_no_pinned_memory_and_a_retry_works(hooks):
    script = RING_SCRIPT.format(cases=[(k, n) for k, n, _ in RING_FAILURES])
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert run.returncode == 0, run.stderr
    want = []
    for _, _, message in RING_FAILURES:
        want += [f"error: {message}", "pinned: 0 0 0"]
    assert run.stdout.splitlines() == want + ["retry: True True"]


# block_cache lives for the whole process: shapes no other test uses.
_fresh_cols = itertools.count(30011, 7)
PER_CANDIDATE = 3 + 8  # warm-up and timed launches


@pytest.mark.parametrize("op, kernel", [("softmax", "softmax_"), ("rmsnorm", "rmsnorm_kernel")])
def test_tuner_waits_for_each_candidates_end_event(tw, clean_device, dev, op, kernel):
    rows, cols = 3, next(_fresh_cols) % 2000
    x = dev.upload(np.random.default_rng(cols).standard_normal((rows, cols)).astype(np.float32))
    w = dev.upload(np.ones(cols, dtype=np.float32))
    out = dev.zeros((rows, cols), np.float32)
    if op == "softmax":
        tw.softmax_launch(x.ptr, out.ptr, rows, cols)
    else:
        tw.rmsnorm_launch(x.ptr, w.ptr, None, out.ptr, rows, cols, 1e-6)
    candidates, rest = divmod(clean_device.launch_count(kernel) - 1, PER_CANDIDATE)
    assert rest == 0 and candidates >= 2
    c = clean_device.counters()
    assert c["events_recorded"] == 2 * candidates
    # Elapsed time is read only after the end event completed, once per timed candidate.
    assert c["event_syncs"] == candidates
    synchronize()
