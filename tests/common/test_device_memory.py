"""The tests' device-memory harness: provider choice, the clean no-device path, and buffers
that round-trip and are released."""
import ctypes
import enum
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import helpers
from helpers import device

TESTS = Path(__file__).resolve().parents[1]


def _choose(env, path_extra=""):
    """What a fresh interpreter chooses with TARNWICK_TEST_DEVICE=env: (provider name, reason)."""
    code = textwrap.dedent("""
        import sys
        from helpers import device
        p, why = device.provider()
        print(p.name if p else "-")
        print(device.skip_reason())
    """)
    environ = dict(os.environ, TARNWICK_TEST_DEVICE=env)
    environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), path_extra,
                                                          environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", code], env=environ, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return out[0], out[1]


def test_no_device_gives_a_reason():
    assert _choose("none") == ("-", "needs a device: TARNWICK_TEST_DEVICE=none")
    name, why = _choose("bogus")
    assert name == "-" and "is none of cpu, gpu, none" in why


def test_gpu_provider_without_a_gpu_says_why():
    """Here no GPU is present (the CPU device, or no module at all): the GPU provider is never
    chosen, the reason names what is missing, and the module imports without cuda-bindings."""
    name, why = _choose("gpu")
    assert name == "-"
    assert why.startswith("needs a device: ")
    assert any(s in why for s in ("not importable", "not a cuda build", "cuda-bindings"))


def test_cpu_device_chosen_when_its_hooks_import():
    pytest.importorskip("_simt_hooks")
    assert _choose("")[0] == "the CPU device"
    assert _choose("cpu")[0] == "the CPU device"


@pytest.mark.parametrize("dtype", [np.float32, np.int64, np.uint16, np.int8])
def test_buffers_round_trip(dev, dtype):
    a = (np.arange(24) * 3 - 20).astype(dtype).reshape(2, 3, 4)
    buf = dev.upload(a)
    assert (buf.shape, buf.dtype, buf.nbytes) == (a.shape, np.dtype(dtype), a.nbytes)
    np.testing.assert_array_equal(buf.get(), a)
    buf.set(a[::-1])
    np.testing.assert_array_equal(buf.get(), a[::-1])
    np.testing.assert_array_equal(dev.zeros((5,), dtype).get(), np.zeros(5, dtype))
    assert dev.empty(7, dtype).shape == (7,)
    with pytest.raises(ValueError, match="48 bytes into a buffer of"):
        dev.zeros(3, np.int8).set(np.zeros(12, np.float32))


def test_empty_arrays_get_a_real_address(dev):
    buf = dev.upload(np.zeros(0, np.float32))
    assert buf.ptr != 0 and buf.nbytes == 0 and buf.get().shape == (0,)


def test_everything_is_released(clean_device):
    hooks = clean_device
    p, _ = device.provider()
    live = hooks.counters()["live_bytes"]
    streams = hooks.counters()["streams_created"]
    d = device.Device(p)
    kept = d.upload(np.ones(1000, np.float32))
    gone = d.zeros(10, np.int64)
    s = d.stream()
    assert hooks.counters()["streams_created"] == streams + 1
    assert hooks.counters()["live_bytes"] == live + 4000 + 80
    d.free(gone)
    assert hooks.counters()["live_bytes"] == live + 4000
    d.synchronize(s)
    d.synchronize()
    d.close()
    assert hooks.counters()["live_bytes"] == live
    with pytest.raises(hooks.CudaError):
        hooks.stream_synchronize(s)  # destroyed
    assert kept.ptr  # the Buffer object outlives its memory; nothing reads it here


def test_forms_skips_before_launching_without_a_provider(tw, monkeypatch):
    """A module with a device but no way to allocate device memory skips a three-form
    comparison before the launch form (or the staged form) is called."""
    if not tw.cuda_available():
        pytest.skip("needs a device")
    monkeypatch.setattr(device, "_chosen", (None, "no provider in this test"))
    launched = []
    with pytest.raises(pytest.skip.Exception, match="needs a device: no provider in this test"):
        helpers.forms(tw, "argmax", np.ones(4, np.float32), launch=lambda d: launched.append(d))
    assert launched == []


class StandInRuntime:
    """The part of cuda.bindings.runtime the GPU provider calls, with its calling convention
    (every call returns a tuple whose first item is the error), over the CPU device's memory,
    reached through the hooks (the memcheck build keeps it from plain host access): what runs
    here of the GPU provider."""

    class cudaError_t(enum.IntEnum):  # noqa: N801 (the bindings' name)
        cudaSuccess = 0
        cudaErrorInvalidValue = 1

    class cudaMemcpyKind(enum.IntEnum):  # noqa: N801
        cudaMemcpyHostToDevice = 1
        cudaMemcpyDeviceToHost = 2

    cudaStreamNonBlocking = 1

    def __init__(self, hooks):
        self.hooks, self.calls = hooks, []

    def cudaGetErrorName(self, err):  # noqa: N802
        return self.cudaError_t.cudaSuccess, self.cudaError_t(err).name.encode()

    def cudaMalloc(self, n):  # noqa: N802
        self.calls.append("malloc")
        return self.cudaError_t.cudaSuccess, self.hooks.malloc(n)

    def cudaFree(self, p):  # noqa: N802
        if p == 0:
            return (self.cudaError_t.cudaErrorInvalidValue,)
        self.hooks.free(p)
        return (self.cudaError_t.cudaSuccess,)

    def cudaMemcpy(self, dst, src, n, kind):  # noqa: N802
        self.calls.append(kind.name)
        if kind == self.cudaMemcpyKind.cudaMemcpyHostToDevice:
            self.hooks.write(dst, ctypes.string_at(src, n))
        else:
            ctypes.memmove(dst, self.hooks.read(src, n), n)
        return (self.cudaError_t.cudaSuccess,)

    def cudaStreamCreateWithFlags(self, flags):  # noqa: N802
        assert flags == self.cudaStreamNonBlocking
        return self.cudaError_t.cudaSuccess, self.hooks.stream_create(True)

    def cudaStreamDestroy(self, s):  # noqa: N802
        self.hooks.stream_destroy(s)
        return (self.cudaError_t.cudaSuccess,)

    def cudaStreamSynchronize(self, s):  # noqa: N802
        self.hooks.stream_synchronize(s)
        return (self.cudaError_t.cudaSuccess,)

    def cudaDeviceSynchronize(self):  # noqa: N802
        self.hooks.device_synchronize()
        return (self.cudaError_t.cudaSuccess,)


def test_gpu_provider_calling_convention(clean_device, tw):
    rt = StandInRuntime(clean_device)
    d = device.Device(device._Gpu(rt))
    a = np.arange(300, dtype=np.float32)
    x, y = d.upload(a), d.zeros(300, np.float32)
    tw.axpy_launch(x.ptr, y.ptr, 300, 2.0, 1.0, d.stream())
    d.synchronize()
    np.testing.assert_array_equal(y.get(), a * 2 + 1)
    assert rt.calls[:2] == ["malloc", "cudaMemcpyHostToDevice"] and rt.calls[-1] == "cudaMemcpyDeviceToHost"
    with pytest.raises(device.DeviceError, match="^cudaFree: cudaErrorInvalidValue$"):
        d._p.free(0)
    live = clean_device.counters()["live_bytes"]
    d.close()
    assert clean_device.counters()["live_bytes"] == live - 2 * 300 * 4
