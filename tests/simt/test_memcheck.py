"""The memcheck build of the CPU device (TARNWICK_SANITIZE=memcheck): kernels fault on memory a
GPU could not reach, as a GPU does, and their global traffic is counted as a profiler counts it.
Driven through axpy (one float per thread); the C++ tests cover float4, shared-memory banks,
atomics and cp.async. Host code that dereferences device memory dies with SIGSEGV there, as it
faults on a GPU."""
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

ILLEGAL = "an illegal memory access was encountered"


@pytest.fixture
def h(memcheck):
    return memcheck


@pytest.fixture
def buffers(h):
    """Device buffers by byte size, freed at the end (the device may be reset meanwhile)."""
    made = []

    def make(nbytes, fill=None):
        p = h.malloc(nbytes)
        made.append(p)
        if fill is not None:
            h.write(p, np.ascontiguousarray(fill).tobytes())
        return p

    yield make
    h.reset_device()
    for p in made:
        h.free(p)


@pytest.mark.parametrize(
    "offset, sectors",
    [(0, 4), (4, 5), (16, 5), (32, 4)],
    ids=["aligned", "one-float-off", "half-sector-off", "one-sector-off"],
)
def test_axpy_requests_and_sectors(tw, h, buffers, offset, sectors):
    n = 4096
    x = np.arange(n, dtype=np.float32)
    px = buffers(4 * n + 64, np.concatenate([np.zeros(16, np.float32), x]))
    py = buffers(4 * n + 64)
    tw.axpy_launch(px + 64, py + offset, n, 2.0, 1.0)
    h.device_synchronize()
    got = np.frombuffer(h.read(py + offset, 4 * n), np.float32)
    np.testing.assert_array_equal(got, 2 * x + 1)
    c = h.memory_counters()["axpy_kernel"]
    warps = n // 32
    # The load is aligned; the store starts `offset` bytes into a sector.
    assert c["launches"] == 1
    assert c["global_requests"] == 2 * warps
    assert c["global_sectors"] == warps * (4 + sectors)
    assert c["global_bytes"] == 8 * n
    assert (c["shared_requests"], c["shared_wavefronts"]) == (0, 0)


def test_counters_cover_kernels_only_and_reset(tw, h):
    # The staged form's own host code (the launcher, its checks) is instrumented too but runs
    # outside any kernel: it neither faults nor counts.
    x = np.ones(1000, np.float32)
    np.testing.assert_array_equal(tw.axpy(x, 2.0, 1.0), 3 * x)
    np.testing.assert_array_equal(tw.axpy(x, 2.0, 1.0), 3 * x)
    c = h.memory_counters()
    assert list(c) == ["axpy_kernel"]
    # 1000 threads: 31 full warps and one of 8 lanes (one sector per request).
    assert c["axpy_kernel"]["launches"] == 2
    assert c["axpy_kernel"]["global_requests"] == 2 * 2 * 32
    assert c["axpy_kernel"]["global_sectors"] == 2 * 2 * (31 * 4 + 1)
    h.reset_counters()
    assert h.memory_counters() == {}


def fails_with_illegal_address(h, kernel, address, access):
    with pytest.raises(RuntimeError, match=ILLEGAL) as e:
        h.device_synchronize()
    assert e.value.code == h.cudaErrorIllegalAddress
    fault = h.last_fault()
    assert fault.startswith(f"illegal address {address:#x}: 4-byte {access} by thread (")
    assert fault.endswith(f" in kernel {kernel}")
    assert h.sticky_error() == h.cudaErrorIllegalAddress


def test_a_numpy_address_handed_to_a_launch_form_faults(tw, h, buffers):
    n = 256
    x = np.ones(n, np.float32)
    py = buffers(4 * n)
    tw.axpy_launch(x.ctypes.data, py, n, 2.0, 1.0)
    fails_with_illegal_address(h, "axpy_kernel", x.ctypes.data, "read")
    h.reset_device()
    y = np.zeros(n, np.float32)
    px = buffers(4 * n, x)
    tw.axpy_launch(px, y.ctypes.data, n, 2.0, 1.0)
    # Each thread reads its element before it writes: the first write is thread 0's or 255's.
    with pytest.raises(RuntimeError, match=ILLEGAL):
        h.device_synchronize()
    assert "4-byte write by thread (" in h.last_fault()
    assert not y.any()  # nothing reached host memory


def test_a_read_one_element_past_an_allocation_faults(tw, h, buffers):
    n = 1000
    px = buffers(4 * n, np.ones(n, np.float32))
    py = buffers(4 * (n + 1))
    tw.axpy_launch(px, py, n, 2.0, 1.0)
    h.device_synchronize()
    tw.axpy_launch(px, py, n + 1, 2.0, 1.0)
    fails_with_illegal_address(h, "axpy_kernel", px + 4 * n, "read")
    # Element 1000 is thread 232 of block 3, the only thread out of bounds.
    assert (f"by thread (232,0,0) of block (3,0,0) (0 bytes past the end of the 4000-byte allocation at {px:#x})"
            in h.last_fault())


def test_a_freed_buffer_faults(tw, h, buffers):
    n = 64
    py = buffers(4 * n)
    px = h.malloc(4 * n)
    h.free(px)
    tw.axpy_launch(px, py, n, 2.0, 1.0)
    with pytest.raises(RuntimeError, match=ILLEGAL):
        h.device_synchronize()
    assert re.search(rf"4-byte read by thread .* \(\d+ bytes into a freed 256-byte allocation at {px:#x}\)",
                     h.last_fault())


def test_pinned_host_memory_is_device_memory(tw, h):
    n = 300
    px, py = h.host_alloc(4 * n), h.host_alloc(4 * n)
    try:
        h.write(px, np.arange(n, dtype=np.float32).tobytes())
        tw.axpy_launch(px, py, n, 2.0, 1.0)
        h.device_synchronize()
        got = np.frombuffer(h.read(py, 4 * n), np.float32)
        np.testing.assert_array_equal(got, 2 * np.arange(n, dtype=np.float32) + 1)
    finally:
        h.free_host(px)
        h.free_host(py)


def test_the_fault_is_sticky_until_reset(tw, h, buffers):
    x = np.ones(64, np.float32)
    py = buffers(4 * 64)
    tw.axpy_launch(x.ctypes.data, py, 64, 2.0, 1.0)
    with pytest.raises(RuntimeError, match=ILLEGAL):
        h.device_synchronize()
    # Every later call fails, also the staged form on memory of its own.
    with pytest.raises(RuntimeError, match=f"^cudaMalloc failed: {ILLEGAL}$"):
        tw.axpy(x, 1.0, 0.0)
    with pytest.raises(RuntimeError, match=ILLEGAL):
        h.device_synchronize()
    assert h.sticky_error() == h.cudaErrorIllegalAddress
    h.reset_device()
    assert h.sticky_error() == 0
    np.testing.assert_array_equal(tw.axpy(x, 2.0, 1.0), 3 * x)


# A decode launch whose kernel reads lens[0] on the device (through the hooks' direct access for
# writing and reading), then the planted bug: a launcher that reads lens[0] on the host.
HOST_READ_OF_LENS = """
import sys
import numpy as np
import _simt_hooks as h
import _tarnwick as tw

b, hq, hkv, t, d = 1, 2, 1, 8, 16
rng = np.random.default_rng(0)
q = rng.standard_normal((b, hq, d), dtype=np.float32)
k, v = (rng.standard_normal((b, hkv, t, d), dtype=np.float32) for _ in range(2))
lens_host = np.array([5], np.int32)

def upload(a):
    p = h.malloc(a.nbytes)
    h.write(p, a)
    return p

lens = h.host_alloc(4) if sys.argv[1] == "pinned" else h.malloc(4)
h.write(lens, lens_host)
out = h.malloc(q.nbytes)
tw.attention_decode_launch(upload(q), upload(k), upload(v), lens, out, b, hq, hkv, t, d)
h.device_synchronize()
got = np.frombuffer(h.read(out, q.nbytes), np.float32).reshape(q.shape)
np.testing.assert_allclose(got, tw.attention_decode_cpu(q, k, v, lens_host, b, hq, hkv, t, d), rtol=2e-5, atol=2e-6)
print("the kernel read lens", flush=True)
print(h.launcher_reads_int32(lens), flush=True)
"""


@pytest.mark.parametrize("memory, returncode, stdout", [
    ("device", -signal.SIGSEGV, "the kernel read lens\n"),
    ("pinned", 0, "the kernel read lens\n5\n"),
], ids=["device", "pinned"])
def test_a_launcher_reading_device_memory_on_the_host_dies(h, memory, returncode, stdout):
    # Every other CPU build runs such a launcher, since device memory is host memory there.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", HOST_READ_OF_LENS, memory], capture_output=True, text=True,
                          env=env, timeout=120)
    assert (proc.returncode, proc.stdout) == (returncode, stdout), proc.stderr
