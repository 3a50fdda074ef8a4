"""Staged forms of RMSNorm, LayerNorm, softmax and RoPE under injected device failures:
the reported text, the buffers freed on every path, and the order of the steps (RoPE
finishes k before it touches q)."""
import numpy as np
import pytest

COLS = 40


def _arrays():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((3, COLS)).astype(np.float32)
    w = rng.standard_normal(COLS).astype(np.float32)
    return x, w


def call(tw, op):
    x, w = _arrays()
    if op == "rmsnorm":
        return tw.rmsnorm(x, w)
    if op == "rmsnorm_res":
        return tw.rmsnorm(x, w, x * np.float32(0.5))
    if op == "layernorm":
        return tw.layernorm(x, w, w)
    if op == "softmax":
        return tw.softmax(x)
    return tw.rope(op == "rope_neox", x, x[::-1].copy(), 500.0, 3)


# operation, failing call kind, which call of that kind, text, buffers allocated (a
# failed allocation is not counted).
FAULTS = [
    ("rmsnorm", "malloc", 2, "cudaMalloc failed", 1),
    ("rmsnorm", "memcpy", 2, "H2D copy failed", 3),
    ("rmsnorm", "memcpy", 3, "D2H copy failed", 3),
    ("rmsnorm", "launch", 1, "rmsnorm kernel launch", 3),
    ("rmsnorm", "device_sync", 1, "rmsnorm kernel failed", 3),
    ("rmsnorm_res", "malloc", 4, "cudaMalloc failed", 3),
    ("rmsnorm_res", "memcpy", 3, "H2D copy failed", 4),
    ("rmsnorm_res", "memcpy", 4, "D2H copy failed", 4),
    ("layernorm", "malloc", 3, "cudaMalloc failed", 2),
    ("layernorm", "memcpy", 3, "H2D copy failed", 4),
    ("layernorm", "memcpy", 4, "D2H copy failed", 4),
    ("layernorm", "launch", 1, "layernorm kernel launch", 4),
    ("layernorm", "device_sync", 1, "layernorm kernel failed", 4),
    ("softmax", "malloc", 2, "cudaMalloc failed", 1),
    ("softmax", "memcpy", 1, "H2D copy failed", 2),
    ("softmax", "memcpy", 2, "D2H copy failed", 2),
    ("softmax", "launch", 1, "softmax kernel launch", 2),
    ("softmax", "device_sync", 1, "softmax kernel failed", 2),
    # k is rotated (buffers, copies, launch, synchronisation) before q is touched.
    ("rope", "malloc", 3, "cudaMalloc failed", 2),
    ("rope", "memcpy", 2, "D2H copy failed", 2),
    ("rope", "memcpy", 3, "H2D copy failed", 4),
    ("rope", "launch", 1, "rope kernel launch", 2),
    ("rope_neox", "launch", 2, "rope_neox kernel launch", 4),
    ("rope", "device_sync", 1, "rope kernel failed", 2),
    ("rope_neox", "device_sync", 2, "rope kernel failed", 4),
]


@pytest.mark.parametrize("op,kind,nth,label,mallocs", FAULTS)
def test_staged_failure_reports_and_frees(tw, clean_device, op, kind, nth, label, mallocs):
    want = call(tw, op)  # also fills the block-size cache, so no tuning launch is counted
    clean_device.reset_counters()
    live = clean_device.counters()["live_bytes"]
    code = clean_device.cudaErrorLaunchFailure if kind == "device_sync" else clean_device.cudaErrorMemoryAllocation
    clean_device.inject_failure(kind, code, nth=nth)
    with pytest.raises(RuntimeError) as info:
        call(tw, op)
    assert str(info.value) == f"{label}: {clean_device.error_string(code)}"
    c = clean_device.counters()
    assert c["mallocs"] == mallocs
    assert c["live_bytes"] == live and c["frees"] == c["mallocs"]
    clean_device.clear_failures()
    assert clean_device.peek_last_error() == 0
    got = call(tw, op)
    for g, w in zip(got if isinstance(got, tuple) else (got,), want if isinstance(want, tuple) else (want,)):
        np.testing.assert_array_equal(g, w)


@pytest.mark.parametrize("op,buffers,copies_in", [("rmsnorm", 3, 2), ("rmsnorm_res", 4, 3),
                                                  ("layernorm", 4, 3), ("softmax", 2, 1),
                                                  ("rope", 4, 2)])
def test_staged_call_traffic(tw, clean_device, op, buffers, copies_in):
    call(tw, op)
    clean_device.reset_counters()
    live = clean_device.counters()["live_bytes"]
    call(tw, op)
    c = clean_device.counters()
    syncs = 2 if op == "rope" else 1
    assert (c["mallocs"], c["frees"], c["copies_h2d"]) == (buffers, buffers, copies_in)
    assert (c["copies_d2h"], c["device_syncs"]) == (syncs, syncs)
    assert c["live_bytes"] == live
