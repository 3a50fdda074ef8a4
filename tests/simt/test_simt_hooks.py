"""The CPU device's test hooks themselves, driven through axpy (staged and launch forms)."""
import ctypes

import numpy as np
import pytest

from helpers import capture


@pytest.fixture
def h(clean_device):
    return clean_device


@pytest.fixture
def pinned(h):
    """Pinned float32 buffers (device memory a GPU maps), as (address, NumPy view) pairs: launch
    forms get device addresses, the test reads and writes the view."""
    made = []

    def make(values):
        values = np.ascontiguousarray(values, np.float32)
        p = h.host_alloc(max(values.nbytes, 4))
        made.append(p)
        view = np.frombuffer((ctypes.c_float * values.size).from_address(p), np.float32)
        view[:] = values
        return p, view

    yield make
    h.reset_device()
    for p in made:
        h.free_host(p)


def test_counters_of_a_staged_call(tw, h, live0):
    x = np.arange(1000, dtype=np.float32)
    np.testing.assert_array_equal(tw.axpy(x, 2.0, 1.0), x * 2 + 1)
    c = h.counters()
    c["live_bytes"] -= live0
    assert h.launch_count("axpy_kernel", exact=True) == 1
    assert h.launch_count("axpy") == 1
    assert h.run_count("axpy_kernel") == 1
    assert h.kernel_counts()["axpy_kernel"]["launches"] >= 1
    assert (c["mallocs"], c["frees"], c["live_bytes"]) == (2, 2, 0)
    assert (c["copies_h2d"], c["bytes_h2d"]) == (1, 4000)
    assert (c["copies_d2h"], c["bytes_d2h"]) == (1, 4000)
    assert c["device_syncs"] == 1
    h.reset_counters()
    assert h.counters()["launches"] == 0
    assert h.launch_count("axpy") == 0


def test_injected_allocation_failure_frees_the_first_buffer(tw, h, live0):
    h.inject_failure("malloc", h.cudaErrorMemoryAllocation, nth=2)
    with pytest.raises(RuntimeError, match="^cudaMalloc failed: out of memory$"):
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    c = h.counters()
    assert (c["mallocs"], c["frees"], c["live_bytes"]) == (1, 1, live0)
    assert h.launch_count("axpy") == 0
    with pytest.raises(ValueError):
        h.inject_failure("no_such_call", 1)
    assert "sm_count" in h.fault_kinds()


def test_async_error_is_sticky_until_reset(tw, h):
    h.post_async_error(h.cudaErrorIllegalAddress)
    with pytest.raises(RuntimeError, match="^H2D copy failed: an illegal memory access was encountered$"):
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    assert h.sticky_error() == h.cudaErrorIllegalAddress
    with pytest.raises(RuntimeError, match="^cudaMalloc failed: an illegal memory access was encountered$"):
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    h.reset_device()
    assert h.get_last_error() == 0
    np.testing.assert_array_equal(tw.axpy(np.ones(3, np.float32), 1.0, 1.0), [2, 2, 2])


def test_launch_configuration_error_of_a_launch_form(tw, h, pinned):
    px, _ = pinned(np.ones(4))
    # The device's grid limits are tested in C++; axpy refuses a count beyond one grid
    # itself, so the configuration error comes from the runtime here.
    h.inject_failure("launch", h.cudaErrorInvalidConfiguration)
    with pytest.raises(RuntimeError, match="^axpy kernel launch: invalid configuration argument$"):
        tw.axpy_launch(px, px, 4, 1.0, 0.0)
    assert h.get_last_error() == 0  # the launch check cleared it


def test_capture_and_replay_of_a_launch_form(tw, h, pinned):
    s = h.stream_create()
    px, x = pinned(np.arange(8))
    py, y = pinned(np.zeros(8))
    with capture(h, s) as captured:
        assert h.capture_status(s) == "active"
        tw.axpy_launch(px, py, 8, 3.0, 1.0, s)
    g = captured.graph
    assert h.capture_status(s) == "none"
    assert h.graph_node_count(g) == 1
    assert h.captured_count("axpy_kernel") == 1
    np.testing.assert_array_equal(y, 0)  # recorded, not run
    ex = h.graph_instantiate(g)
    h.graph_destroy(g)
    for rep in range(2):
        x[:] = rep
        h.graph_launch(ex, s)
        h.stream_synchronize(s)
        np.testing.assert_array_equal(y, 3.0 * rep + 1.0)
    assert h.counters()["graph_launches"] == 2
    assert h.run_count("axpy_kernel") == 2
    h.graph_exec_destroy(ex)
    h.stream_destroy(s)


def test_prohibited_call_invalidates_a_capture(tw, h):
    s = h.stream_create()
    h.begin_capture(s, "global")
    with pytest.raises(RuntimeError, match="^cudaMalloc failed: operation not permitted when stream is capturing$"):
        tw.axpy(np.ones(4, np.float32), 1.0, 0.0)
    assert h.capture_status(s) == "invalidated"
    with pytest.raises(h.CudaError) as e:
        h.end_capture(s)
    assert e.value.code == h.cudaErrorStreamCaptureInvalidated
    assert str(e.value) == "operation failed due to a previous error during capture"
    assert h.capture_status(s) == "none"
    h.get_last_error()
    h.stream_destroy(s)


def test_capture_rules_through_the_hooks(tw, h, pinned):
    with pytest.raises(h.CudaError) as e:
        h.begin_capture(0)
    assert e.value.code == h.cudaErrorStreamCaptureUnsupported
    s = h.stream_create()
    h.begin_capture(s, "relaxed")
    h.invalidate_capture(s)
    assert h.capture_status(s) == "invalidated"
    px, _ = pinned(np.ones(4))
    with pytest.raises(RuntimeError, match="^axpy kernel launch: operation failed due to a previous error during capture$"):
        tw.axpy_launch(px, px, 4, 1.0, 0.0, s)
    with pytest.raises(h.CudaError):
        h.end_capture(s)
    h.get_last_error()
    h.stream_destroy(s)


def test_deferred_mode_and_events(tw, h, pinned):
    s = h.stream_create()
    e = h.event_create()
    px, x = pinned(np.ones(16))
    h.set_deferred(True)
    tw.axpy_launch(px, px, 16, 2.0, 0.0, s)
    h.event_record(e, s)
    assert not h.event_query(e)
    assert not h.stream_query(s)
    assert h.pending_work() == 2
    np.testing.assert_array_equal(x, 1)
    h.event_synchronize(e)
    assert h.event_query(e)
    np.testing.assert_array_equal(x, 2)
    h.set_deferred(False)
    a, b = h.event_create(), h.event_create()
    h.event_record(a, s)
    tw.axpy_launch(px, px, 16, 1.0, 1.0, s)
    h.event_record(b, s)
    assert h.event_elapsed_ms(a, b) >= 0.0
    for ev in (e, a, b):
        h.event_destroy(ev)
    h.stream_destroy(s)


def test_block_order_does_not_change_axpy(tw, h):
    x = np.random.default_rng(0).standard_normal(5000).astype(np.float32)
    want = tw.axpy(x, 1.5, -2.0)
    for order, seed in (("reversed", 0), ("shuffled", 1), ("shuffled", 2)):
        h.set_block_order(order, seed)
        np.testing.assert_array_equal(tw.axpy(x, 1.5, -2.0), want)
    with pytest.raises(ValueError):
        h.set_block_order("sideways")


def test_device_memory_from_python(tw, h, live0):
    n = 32
    src = h.malloc(4 * n)
    dst = h.malloc(4 * n)
    assert h.counters()["live_bytes"] == live0 + 8 * n
    h.write(src, np.arange(n, dtype=np.float32))
    tw.axpy_launch(src, dst, n, 2.0, 0.5)
    h.device_synchronize()  # read is direct access, not ordered with the queued launch
    out = np.frombuffer(h.read(dst, 4 * n), np.float32)
    np.testing.assert_array_equal(out, np.arange(n) * 2.0 + 0.5)
    h.memset(dst, 0, 4 * n)
    h.stream_synchronize(0)  # cudaMemset is legacy-stream work, asynchronous to the host
    assert h.read(dst, 8) == bytes(8)
    pinned = h.host_alloc(64)
    h.free_host(pinned)
    h.free(src)
    h.free(dst)
    assert h.counters()["live_bytes"] == live0
    with pytest.raises(h.CudaError) as e:
        h.free(src)
    assert e.value.code == h.cudaErrorInvalidValue


def test_multiprocessor_count_query(h):
    # The module reads the count once per process, so the query itself is observed here.
    assert h.device_attribute(16) == 84
    h.fail_multiprocessor_count()
    with pytest.raises(h.CudaError) as e:
        h.device_attribute(16)
    assert e.value.code == h.cudaErrorInvalidValue
    assert h.device_attribute(97) == 99 * 1024  # other attributes still answer
    h.clear_failures()
    h.set_multiprocessor_count(28)
    assert h.device_attribute(16) == 28
    h.set_multiprocessor_count(84)
    h.get_last_error()


def test_thread_order_does_not_change_row_kernels(tw, h):
    # A missing barrier shows only when a reader runs before the writer; each order puts
    # different threads first, so results that do not depend on it must match in all of them.
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3, 1000)).astype(np.float32)
    row = x[:1].copy()  # one block: the default order is ascending only
    w = rng.standard_normal(1000).astype(np.float32)

    def run():
        return [tw.softmax(x), tw.softmax(row), tw.rmsnorm(x, w), tw.rmsnorm(row, w),
                *tw.topk(row[0], 5), tw.argmax(row[0])]

    want = run()
    try:
        for order in ("in_order", "reversed", "warp_ahead"):
            h.set_thread_order(order)
            for got, ref in zip(run(), want):
                np.testing.assert_array_equal(got, ref, err_msg=order)
        with pytest.raises(ValueError):
            h.set_thread_order("sideways")
    finally:
        h.set_thread_order("alternating")


def test_device_mode_follows_the_run_option(h, request):
    assert h.deferred() == request.config.getoption("--deferred")


@pytest.mark.immediate
def test_immediate_marker_keeps_the_device_immediate(h):
    assert not h.deferred()
