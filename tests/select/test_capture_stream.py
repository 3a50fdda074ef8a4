"""The selection engine captures its graphs on a stream of its own. Legacy-stream work that
another host thread enqueues while a first-use capture is open must neither invalidate that
capture nor be refused: the capture stream must not take part in the legacy stream's
implicit synchronisation."""
import threading

import numpy as np

from helpers.selection_oracle import key_order, same_bits


def test_legacy_work_from_another_thread_during_a_first_use_capture(tw, clean_device, dev):
    hooks = clean_device
    rng = np.random.default_rng(17052)
    n, k = 1777, 23  # a shape no other test selects: this call captures its graph
    x = rng.standard_normal(n).astype(np.float32)
    d_x, d_vals, d_idxs = dev.upload(x), dev.empty(k, np.float32), dev.empty(k, np.int64)
    scratch = dev.empty(256, np.uint8)
    refused = []

    def legacy_work():
        try:
            hooks.memset(scratch.ptr, 0, 256)  # cudaMemset: work on the legacy stream
        except RuntimeError as e:
            refused.append(e)

    def from_another_thread():
        t = threading.Thread(target=legacy_work)
        t.start()
        t.join()

    hooks.at_next_capture_begin(from_another_thread)
    tw.topk_launch(d_x.ptr, d_vals.ptr, d_idxs.ptr, n, k, 0)
    hooks.stream_synchronize(0)
    assert refused == []
    assert hooks.captured_count("select_finalize_kernel") == 1  # the hook ran inside it
    order = key_order(x)[:k]
    assert np.array_equal(d_idxs.get(), order)
    assert same_bits(d_vals.get(), x[order])
