"""axpy in its three forms, and the staging helpers every staged form shares. Results are
checked on any device; traffic, deferred work and injected failures need the CPU device's
hooks (`clean_device`, and `device_hooks` where it is not None)."""
import numpy as np
import pytest



def traffic(h):
    c = h.counters()
    return {k: c[k] for k in ("mallocs", "copies_h2d", "launches", "copies_d2h", "device_syncs", "stream_syncs", "frees")}


@pytest.mark.parametrize("shape", [(1,), (257,), (3, 100), (), (2, 3, 4)])
def test_three_forms_agree(tw, device_hooks, dev, shape):
    rng = np.random.default_rng(sum(shape) + len(shape))
    x = rng.standard_normal(shape).astype(np.float32)
    a, b = np.float32(0.75), np.float32(-1.25)
    cpu = tw.axpy_cpu(x, a, b)
    staged = tw.axpy(x, a, b)
    out = dev.upload(np.full(x.shape, np.nan, np.float32))
    tw.axpy_launch(dev.upload(x).ptr, out.ptr, x.size, a, b)
    dev.synchronize()
    out = out.get()
    assert staged.shape == shape and staged.dtype == np.float32
    # The device fuses the multiply-add: exact product, one rounding.
    exact = (x.astype(np.float64) * a + b).astype(np.float32)
    np.testing.assert_array_equal(staged, exact)
    np.testing.assert_array_equal(out, staged)
    np.testing.assert_allclose(cpu, staged, rtol=2e-7, atol=1e-7)


def test_fused_multiply_add_keeps_the_exact_value(tw, device_hooks):
    x = np.array([1 + 2.0**-23], np.float32)
    a, b = np.float32(1 + 2.0**-23), np.float32(-(1 + 2.0**-22))
    assert tw.axpy_cpu(x, a, b)[0] == 0.0
    assert tw.axpy(x, a, b)[0] == np.float32(2.0**-46)


def test_staged_call_traffic(tw, clean_device, live0):
    tw.axpy(np.ones(1000, np.float32), 2.0, 1.0)
    assert traffic(clean_device) == {"mallocs": 2, "copies_h2d": 1, "launches": 1, "copies_d2h": 1,
                            "device_syncs": 1, "stream_syncs": 0, "frees": 2}
    assert clean_device.launch_count("axpy_kernel") == 1
    assert clean_device.counters()["live_bytes"] == live0


def test_launch_call_only_enqueues(tw, device_hooks, dev):
    x = dev.upload(np.ones(300, np.float32))
    tw.axpy_launch(x.ptr, x.ptr, x.size, 2.0, 1.0)
    dev.synchronize()
    np.testing.assert_array_equal(x.get(), np.full(300, 3.0, np.float32))  # in place
    if device_hooks:
        device_hooks.reset_counters()
    tw.axpy_launch(x.ptr, x.ptr, x.size, 2.0, 1.0)
    if device_hooks:
        t = traffic(device_hooks)
        assert t["launches"] == 1 and t["device_syncs"] == 0 and t["stream_syncs"] == 0
        assert t["mallocs"] == 0 and t["copies_h2d"] == 0 and t["copies_d2h"] == 0
    dev.synchronize()
    np.testing.assert_array_equal(x.get(), np.full(300, 7.0, np.float32))


@pytest.mark.parametrize("shape", [(0,), (0, 5), (4, 0)])
def test_empty_input_makes_no_device_call(tw, device_hooks, shape):
    out = tw.axpy(np.ones(shape, np.float32), 2.0, 1.0)
    assert out.shape == shape and out.dtype == np.float32
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0
        assert device_hooks.counters()["device_syncs"] == 0


@pytest.mark.parametrize("n", [0, -1, -(2**63)])
def test_launch_with_no_elements_does_nothing(tw, clean_device, n):
    clean_device.inject_failure("launch", clean_device.cudaErrorInvalidValue)
    tw.axpy_launch(0, 0, n, 1.0, 0.0)
    assert clean_device.counters()["launches"] == 0
    assert clean_device.peek_last_error() == 0


def test_launch_waits_for_nothing_on_its_stream(tw, device_hooks, dev):
    # The result is read after a wait for the caller's stream alone: the kernel runs there.
    x = np.arange(64, dtype=np.float32)
    out = dev.zeros(x.shape, x.dtype)
    s = dev.stream()
    try:
        if device_hooks:
            device_hooks.set_deferred(True)
        tw.axpy_launch(dev.upload(x).ptr, out.ptr, x.size, 2.0, 0.0, s)
        if device_hooks:
            assert not out.get().any()  # queued, not run
        dev.synchronize(s)
        np.testing.assert_array_equal(out.get(), 2 * x)
    finally:
        if device_hooks:
            device_hooks.set_deferred(False)


@pytest.mark.parametrize("bad", [{"in": -1}, {"out": 2**64}])
def test_bad_pointer_raises_before_anything_is_enqueued(tw, device_hooks, bad):
    args = {"in": 0, "out": 0, **bad}
    with pytest.raises(OverflowError):
        tw.axpy_launch(args["in"], args["out"], 1, 1.0, 0.0)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0


@pytest.mark.parametrize("nth", [1, 2])
def test_failed_allocation_frees_what_was_made(tw, clean_device, live0, nth):
    clean_device.inject_failure("malloc", clean_device.cudaErrorMemoryAllocation, nth=nth)
    with pytest.raises(RuntimeError) as info:
        tw.axpy(np.ones(100, np.float32), 1.0, 0.0)
    assert str(info.value) == "cudaMalloc failed: out of memory"
    c = clean_device.counters()
    assert c["mallocs"] == nth - 1 and c["frees"] == nth - 1 and c["live_bytes"] == live0
    assert c["launches"] == 0
    assert clean_device.peek_last_error() == 0


@pytest.mark.parametrize("nth, label", [(1, "H2D copy failed"), (2, "D2H copy failed")])
def test_failed_copy_raises_its_label(tw, clean_device, live0, nth, label):
    clean_device.inject_failure("memcpy", clean_device.cudaErrorInvalidValue, nth=nth)
    with pytest.raises(RuntimeError) as info:
        tw.axpy(np.ones(100, np.float32), 1.0, 0.0)
    assert str(info.value) == f"{label}: {clean_device.error_string(clean_device.cudaErrorInvalidValue)}"
    assert clean_device.counters()["live_bytes"] == live0 and clean_device.counters()["frees"] == 2


def test_failed_launch_raises_launch_label(tw, clean_device, live0):
    clean_device.inject_failure("launch", clean_device.cudaErrorInvalidConfiguration)
    with pytest.raises(RuntimeError) as info:
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    assert str(info.value) == "axpy kernel launch: invalid configuration argument"
    assert clean_device.counters()["live_bytes"] == live0


def test_failed_launch_form_raises_launch_label(tw, clean_device, dev):
    x = dev.upload(np.ones(10, np.float32))
    clean_device.inject_failure("launch", clean_device.cudaErrorLaunchOutOfResources)
    with pytest.raises(RuntimeError, match="^axpy kernel launch: too many resources requested for launch$"):
        tw.axpy_launch(x.ptr, x.ptr, x.size, 1.0, 0.0)
    assert clean_device.peek_last_error() == 0  # read and cleared


def test_failed_synchronisation_raises_label_and_frees(tw, clean_device, live0):
    clean_device.inject_failure("device_sync", clean_device.cudaErrorLaunchFailure)
    with pytest.raises(RuntimeError) as info:
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    assert str(info.value) == "elementwise kernel failed: unspecified launch failure"
    assert clean_device.counters()["live_bytes"] == live0 and clean_device.counters()["frees"] == 2


def test_asynchronous_fault_surfaces_at_the_next_synchronising_step_and_frees(tw, clean_device, live0):
    clean_device.post_async_error(clean_device.cudaErrorIllegalAddress)
    with pytest.raises(RuntimeError) as info:
        tw.axpy(np.ones(10, np.float32), 1.0, 0.0)
    text = clean_device.error_string(clean_device.cudaErrorIllegalAddress)
    labels = ("H2D copy failed: ", "D2H copy failed: ", "elementwise kernel failed: ")
    assert str(info.value) in [label + text for label in labels]
    assert clean_device.counters()["live_bytes"] == live0


def test_cuda_available_on_the_cpu_device(tw, clean_device):
    assert tw.cuda_available() is True
    assert clean_device.peek_last_error() == 0
