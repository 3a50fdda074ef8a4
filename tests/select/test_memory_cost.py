"""Global memory requests of the device top-p selection, as the memcheck build of the CPU
device counts them (one request per warp-level execution of an access instruction).

A selection of k > 1024 keys sorts 1024-key chunks and merges them in levels of 256-key tiles.
Per tile each of the 8 warps stages one slice of either run and stores its share of the output
(3 requests), and one warp finds the tile's split in global memory, 32 probes a step: at most
4 steps of 2 requests for runs of up to 2^17 keys. That is at most 32 requests a tile; when
every thread repeated the binary search it was about 210, and the whole selection over 152,064
tokens took 1.81M requests.
"""
import numpy as np
import pytest

TILE_REQUESTS = 32  # 8 warps x 3, plus 4 search steps x 2
TOTAL_BOUND = {5000: 6_000, 152064: 340_000}  # measured: 5,194 and 302,816


@pytest.fixture
def mc(clean_device):
    if not clean_device.memcheck():
        pytest.skip("needs the memcheck build (TARNWICK_SANITIZE=memcheck)")
    return clean_device


@pytest.fixture
def device_buffers(mc):
    made = []

    def make(nbytes, fill=None):
        p = mc.malloc(nbytes)
        made.append(p)
        if fill is not None:
            mc.write(p, np.ascontiguousarray(fill).tobytes())
        return p

    yield make
    mc.reset_device()
    for p in made:
        mc.free(p)


def probs_of(n, seed):
    x = np.random.default_rng(seed).standard_normal(n) * 4.0
    e = np.exp(x - x.max())
    return (e / e.sum()).astype(np.float32)


@pytest.mark.parametrize("n", sorted(TOTAL_BOUND))
def test_topp_selection_requests(tw, mc, device_buffers, n):
    probs = probs_of(n, n)
    d_x = device_buffers(4 * n, probs)
    d_vals, d_idxs, d_count = device_buffers(4 * n), device_buffers(8 * n), device_buffers(4)
    tw.topp_select_launch(d_x, d_vals, d_idxs, n, 0.9, d_count, 0)
    mc.device_synchronize()
    m = int(np.frombuffer(mc.read(d_count, 4), np.int32)[0])
    want_vals, want_ids = tw.topp_cpu(probs, 0.9)
    np.testing.assert_array_equal(np.frombuffer(mc.read(d_idxs, 8 * m), np.int64), want_ids)
    np.testing.assert_array_equal(np.frombuffer(mc.read(d_vals, 4 * m), np.float32), want_vals)

    counts = mc.memory_counters()
    P = 1 << (n - 1).bit_length()  # every key is a candidate
    levels = (P // 1024).bit_length() - 1
    merge = counts["merge_level_kernel"]
    assert merge["launches"] == levels
    assert merge["global_requests"] <= TILE_REQUESTS * (P // 256) * levels
    total = sum(c["global_requests"] for c in counts.values())
    assert total <= TOTAL_BOUND[n]
