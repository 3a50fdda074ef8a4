"""A NaN narrowed to bf16 on the device is the canonical NaN 0x7FFF, whatever the sign and
payload of the float it came from, as sm_80's conversions give."""
import numpy as np
import pytest

NANS = [0xFFC1, 0x7F81, 0x7FC0, 0xFFFF, 0x7FA5]  # negative, signalling, quiet, payloads


@pytest.fixture
def h(clean_device):
    return clean_device


def test_bf16_kernel_results_that_are_nan_are_canonical(tw, h):
    n = 2 * len(NANS)
    a = np.array(NANS + [0x3F80] * len(NANS), np.uint16)
    b = np.array([0x3F80] * len(NANS) + NANS, np.uint16)
    pa, pb, pout = h.malloc(2 * n), h.malloc(2 * n), h.malloc(2 * n)
    try:
        h.write(pa, a.tobytes())
        h.write(pb, b.tobytes())
        tw.add_launch_bf16(pa, pb, pout, n)
        h.device_synchronize()
        got = np.frombuffer(h.read(pout, 2 * n), np.uint16)
    finally:
        for p in (pa, pb, pout):
            h.free(p)
    assert [hex(v) for v in got] == ["0x7fff"] * n

