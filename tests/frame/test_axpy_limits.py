"""axpy_launch refuses element counts that one grid of 256-thread blocks cannot cover."""
import numpy as np
import pytest

GRID_LIMIT = 256 * (2**31 - 1)  # elements of the largest one-dimensional grid


@pytest.mark.parametrize("n", [GRID_LIMIT + 1, 2**40 + 1, 2**62, 2**63 - 1])
def test_count_beyond_one_grid_is_refused_before_anything_is_enqueued(tw, device_hooks, dev, n):
    h = device_hooks
    # A real buffer of one block's worth: a launch cut to a few blocks would stay inside it
    # and show as a write rather than as a crash.
    x = dev.upload(np.ones(256, np.float32))
    out = dev.upload(np.full(256, 7.0, np.float32))
    with pytest.raises(ValueError, match=r"^n is too large for one axpy launch \(at most 549755813632 elements\)$"):
        tw.axpy_launch(x.ptr, out.ptr, n, 2.0, 1.0)
    dev.synchronize()
    if h:
        assert h.counters()["launches"] == 0
    assert np.all(out.get() == 7.0)
    if h:
        assert h.get_last_error() == 0


def test_bad_pointer_is_reported_before_the_count(tw, needs_device):
    # Pointers are converted first, as for every launch form.
    with pytest.raises(OverflowError):
        tw.axpy_launch(0, -1, 2**62, 1.0, 0.0)
