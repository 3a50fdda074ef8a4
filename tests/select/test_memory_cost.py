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


def probs_of(n, seed):
    x = np.random.default_rng(seed).standard_normal(n) * 4.0
    e = np.exp(x - x.max())
    return (e / e.sum()).astype(np.float32)


@pytest.mark.parametrize("n", sorted(TOTAL_BOUND))
def test_topp_selection_requests(tw, memcheck, dev, n):
    probs = probs_of(n, n)
    d_x = dev.upload(probs)
    d_vals, d_idxs, d_count = dev.empty(n, np.float32), dev.empty(n, np.int64), dev.empty(1, np.int32)
    memcheck.reset_counters()
    tw.topp_select_launch(d_x.ptr, d_vals.ptr, d_idxs.ptr, n, 0.9, d_count.ptr, 0)
    memcheck.device_synchronize()
    m = int(d_count.get()[0])
    want_vals, want_ids = tw.topp_cpu(probs, 0.9)
    np.testing.assert_array_equal(d_idxs.get()[:m], want_ids)
    np.testing.assert_array_equal(d_vals.get()[:m], want_vals)

    counts = memcheck.memory_counters()
    P = 1 << (n - 1).bit_length()  # every key is a candidate
    levels = (P // 1024).bit_length() - 1
    merge = counts["merge_level_kernel"]
    assert merge["launches"] == levels
    assert merge["global_requests"] <= TILE_REQUESTS * (P // 256) * levels
    total = sum(c["global_requests"] for c in counts.values())
    assert total <= TOTAL_BOUND[n]
