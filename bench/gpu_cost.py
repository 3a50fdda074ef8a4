#!/usr/bin/env python3
"""GPU-side cost of every kernel family, counted on the memcheck build of the CPU device.

There is no GPU here, so a kernel is judged by what it asks of memory: warp requests, 32-byte
sectors per request, traffic against the minimum (every input read once, every output written
once), shared-memory wavefronts per request, launches and host synchronisations. Each case
runs once on device buffers; the table has one row per kernel launched and a total per case.

usage: PYTHONPATH=build/mc/python python bench/gpu_cost.py [--quick] [--only TEXT] [--json FILE]
(build/mc: cmake -DTARNWICK_BACKEND=simt -DTARNWICK_SANITIZE=memcheck)"""
import argparse
import json
import sys
import time

import numpy as np

import _simt_hooks as hk
import _tarnwick as tw

SECTOR = 32


def bf16(a):
    """f32 -> bf16 bits, round to nearest even (finite inputs)."""
    u = np.ascontiguousarray(a, np.float32).view(np.uint32)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def fp16(a):
    return np.ascontiguousarray(a, np.float16).view(np.uint16)


class Buffers:
    """Device allocations of one case, freed together."""

    def __init__(self):
        self.ptrs = []

    def upload(self, a):
        a = np.ascontiguousarray(a)
        p = hk.malloc(max(a.nbytes, 1))
        hk.write(p, a)
        self.ptrs.append(p)
        return p

    def empty(self, nbytes):
        p = hk.malloc(max(nbytes, 1))
        hk.memset(p, 0, max(nbytes, 1))
        self.ptrs.append(p)
        return p

    def free(self):
        for p in self.ptrs:
            hk.free(p)
        self.ptrs = []


def rng(seed=0):
    return np.random.default_rng(seed)


def randn(shape, seed=0):
    return rng(seed).standard_normal(shape, dtype=np.float32)


# Each case: (family, label, build(buffers, quick) -> (run, minimum bytes)).
CASES = []


def case(family, label):
    def register(fn):
        CASES.append((family, label, fn))
        return fn
    return register


def elem_of(dtype):
    return (4, np.asarray, "") if dtype == "f32" else (2, bf16, "_bf16")


for _dtype in ("f32", "bf16"):
    def _rows(dtype=_dtype):
        size, conv, sfx = elem_of(dtype)

        @case("softmax", f"softmax 32x4096 {dtype}")
        def _(b, quick):
            x = b.upload(conv(randn((32, 4096)))); y = b.empty(32 * 4096 * size)
            return lambda: getattr(tw, "softmax_launch" + sfx)(x, y, 32, 4096), 2 * 32 * 4096 * size

        @case("rmsnorm", f"rmsnorm 32x4096 {dtype}")
        def _(b, quick):
            x = b.upload(conv(randn((32, 4096)))); w = b.upload(randn(4096, 1)); y = b.empty(32 * 4096 * size)
            return (lambda: getattr(tw, "rmsnorm_launch" + sfx)(x, w, None, y, 32, 4096, 1e-6),
                    2 * 32 * 4096 * size + 4096 * 4)

        @case("layernorm", f"layernorm 32x4096 {dtype}")
        def _(b, quick):
            x = b.upload(conv(randn((32, 4096)))); w = b.upload(randn(4096, 1)); bb = b.upload(randn(4096, 2))
            y = b.empty(32 * 4096 * size)
            return (lambda: getattr(tw, "layernorm_launch" + sfx)(x, w, bb, y, 32, 4096, 1e-5),
                    2 * 32 * 4096 * size + 2 * 4096 * 4)

        for neox in (False, True):
            @case("rope", f"rope {'neox' if neox else 'interleaved'} 256x128 {dtype}")
            def _(b, quick, neox=neox):
                x = b.upload(conv(randn((256, 128)))); y = b.empty(256 * 128 * size)
                if dtype == "f32":
                    run = lambda: tw.rope_launch(neox, x, y, 256, 128, 10000.0, 5)
                else:
                    fn = tw.rope_neox_launch_bf16 if neox else tw.rope_launch_bf16
                    run = lambda: fn(x, y, 256, 128, 10000.0, 5)
                return run, 2 * 256 * 128 * size

        n = 8 * 11008

        @case("elementwise", f"swiglu {n} {dtype}")
        def _(b, quick):
            g = b.upload(conv(randn(n))); u = b.upload(conv(randn(n, 1))); y = b.empty(n * size)
            return lambda: getattr(tw, "swiglu_launch" + sfx)(g, u, y, n), 3 * n * size

        @case("elementwise", f"silu {n} {dtype}")
        def _(b, quick):
            x = b.upload(conv(randn(n))); y = b.empty(n * size)
            return lambda: getattr(tw, "silu_launch" + sfx)(x, y, n), 2 * n * size

        @case("elementwise", f"add {n} {dtype}")
        def _(b, quick):
            x = b.upload(conv(randn(n))); z = b.upload(conv(randn(n, 1))); y = b.empty(n * size)
            return lambda: getattr(tw, "add_launch" + sfx)(x, z, y, n), 3 * n * size
    _rows()


ATT = {"f32": (4, np.asarray, ""), "bf16": (2, bf16, "_bf16")}


def decode_case(b, quick, dtype, batch, keys):
    size, conv, sfx = ATT[dtype]
    hq, hkv, d = 32, 8, 128
    q = b.upload(conv(randn((batch, hq, d))))
    k = b.upload(conv(randn((batch, hkv, keys, d), 1)))
    v = b.upload(conv(randn((batch, hkv, keys, d), 2)))
    out = b.empty(batch * hq * d * size)
    minimum = (2 * batch * hq * d + 2 * batch * hkv * keys * d) * size
    return (lambda: getattr(tw, "attention_decode_launch" + sfx)(q, k, v, None, out, batch, hq, hkv, keys, d),
            minimum)


def paged_case(b, quick, dtype, batch, keys, page):
    size, conv, sfx = ATT[dtype]
    hq, hkv, d = 32, 8, 128
    width = (keys + page - 1) // page
    blocks = batch * width
    q = b.upload(conv(randn((batch, hq, d))))
    kp = b.upload(conv(randn((blocks, hkv, page, d), 1)))
    vp = b.upload(conv(randn((blocks, hkv, page, d), 2)))
    table = b.upload(rng(3).permutation(blocks).astype(np.int32).reshape(batch, width))
    lens = b.upload(np.full(batch, keys, np.int32))
    out = b.empty(batch * hq * d * size)
    minimum = (2 * batch * hq * d + 2 * batch * hkv * keys * d) * size + batch * width * 4 + batch * 4
    return (lambda: getattr(tw, "attention_decode_paged_launch" + sfx)(q, kp, vp, table, lens, out, batch, hq,
                                                                       hkv, page, width, d),
            minimum)


for _dtype in ("f32", "bf16"):
    @case("decode", f"decode b8 hq32 hkv8 d128 4096 keys {_dtype} (split)")
    def _(b, quick, dtype=_dtype):
        return decode_case(b, quick, dtype, 8, 1024 if quick else 4096)

    # Fewer than 512 keys never split: the single-pass kernel of large batches and odd groups.
    @case("decode", f"decode b8 hq32 hkv8 d128 511 keys {_dtype} (single pass)")
    def _(b, quick, dtype=_dtype):
        return decode_case(b, quick, dtype, 8, 511)

    @case("paged decode", f"paged decode b8 hq32 hkv8 d128 4096 keys page 16 {_dtype}")
    def _(b, quick, dtype=_dtype):
        return paged_case(b, quick, dtype, 8, 1024 if quick else 4096, 16)

for _page in (1, 5):
    @case("paged decode", f"paged decode b2 hq32 hkv8 d128 1024 keys page {_page} bf16")
    def _(b, quick, page=_page):
        return paged_case(b, quick, "bf16", 2, 1024, page)


@case("prefill", "prefill 512 tokens hq4 hkv2 d128 causal bf16 (tensor cores)")
def _(b, quick):
    s, hq, hkv, d = (128 if quick else 512), 4, 2, 128
    q = b.upload(bf16(randn((1, hq, s, d)))); k = b.upload(bf16(randn((1, hkv, s, d), 1)))
    v = b.upload(bf16(randn((1, hkv, s, d), 2))); out = b.empty(hq * s * d * 2)
    return (lambda: tw.attention_prefill_launch_bf16(q, k, v, out, 1, hq, hkv, s, d, True),
            (2 * hq * s * d + 2 * hkv * s * d) * 2)


@case("prefill", "prefill 512 tokens hq4 hkv2 d128 causal f32 (tiled)")
def _(b, quick):
    s, hq, hkv, d = (128 if quick else 512), 4, 2, 128
    q = b.upload(randn((1, hq, s, d))); k = b.upload(randn((1, hkv, s, d), 1))
    v = b.upload(randn((1, hkv, s, d), 2)); out = b.empty(hq * s * d * 4)
    return (lambda: tw.attention_prefill_launch(q, k, v, out, 1, hq, hkv, s, d, True),
            (2 * hq * s * d + 2 * hkv * s * d) * 4)


@case("kv append", "kv append b8 hkv8 d128 into 4096 rows f32")
def _(b, quick):
    batch, hkv, d, rows = 8, 8, 128, 4096
    kn = b.upload(randn((batch, hkv, d))); vn = b.upload(randn((batch, hkv, d), 1))
    lens = b.upload(np.arange(batch, dtype=np.int32) * 100)
    kc = b.empty(batch * hkv * rows * d * 4); vc = b.empty(batch * hkv * rows * d * 4)
    return (lambda: tw.kv_append_launch(kn, vn, lens, kc, vc, batch, hkv, d, rows),
            4 * batch * hkv * d * 4 + batch * 4)


VOCAB = 152064


@case("select", f"top-k k=40 over {VOCAB}")
def _(b, quick):
    x = b.upload(randn(VOCAB) * 3); vals = b.empty(40 * 4); idxs = b.empty(40 * 8)
    return lambda: tw.topk_launch(x, vals, idxs, VOCAB, 40), VOCAB * 4 + 40 * 12


@case("select", f"top-p p=0.9 select over {VOCAB}")
def _(b, quick):
    x = b.upload(randn(VOCAB) * 3); vals = b.empty(VOCAB * 4); idxs = b.empty(VOCAB * 8); count = b.empty(8)
    # The kept set is unknown in advance; the minimum counts the input and the count only.
    return lambda: tw.topp_select_launch(x, vals, idxs, VOCAB, 0.9, count), VOCAB * 4 + 8


@case("sampler", "batched top-p sampler 32 x 32000")
def _(b, quick):
    rows, n = 32, 32000
    x = b.upload(randn((rows, n)) * 3)
    seeds = np.arange(rows, dtype=np.int64)
    return lambda: tw.sample_topp_batched_launch(x, rows, n, 0.9, 1.0, seeds), rows * n * 4 + rows * 8


@case("sampler", f"decode step over {VOCAB}, 64 ids")
def _(b, quick):
    x = b.upload(randn(VOCAB) * 3); ids = b.upload(rng(1).integers(0, VOCAB, 64).astype(np.int64))
    return lambda: tw.decode_step_launch(x, ids, VOCAB, 64, 1.1, 0.9, 1.0, 7), VOCAB * 4 + 64 * 8 + 8


@case("int8", "quantize 4096x4096")
def _(b, quick):
    n = (1024 if quick else 4096) * 4096
    x = b.upload(randn(n)); q = b.empty(n); s = b.empty(4)
    return lambda: tw.quantize_launch(x, q, s, n), 5 * n + 4


@case("int8", "GEMV 1x4096 by 4096x4096")
def _(b, quick):
    k = n = 1024 if quick else 4096
    a = b.upload(rng(1).integers(-127, 128, k).astype(np.int8))
    w = b.upload(rng(2).integers(-127, 128, k * n).astype(np.int8)); y = b.empty(n * 4)
    return lambda: tw.qgemm_launch(a, w, y, 1, n, k, 0.01, 0.02), k + k * n + 4 * n


@case("int8", "GEMM 256x256x256")
def _(b, quick):
    m = n = k = 256
    a = b.upload(rng(1).integers(-127, 128, m * k).astype(np.int8))
    w = b.upload(rng(2).integers(-127, 128, k * n).astype(np.int8)); y = b.empty(m * n * 4)
    return lambda: tw.qgemm_launch(a, w, y, m, n, k, 0.01, 0.02), m * k + k * n + 4 * m * n


SYNCS = ("device_syncs", "stream_syncs", "event_syncs")


def measure(build, quick):
    """Runs one case once (after a warm-up run that fills tuner and workspace caches)."""
    bufs = Buffers()
    try:
        run, minimum = build(bufs, quick)
        run()
        hk.device_synchronize()
        hk.reset_counters()
        run()
        hk.device_synchronize()
        mem = hk.memory_counters()
        c = hk.counters()
        syncs = sum(c[k] for k in SYNCS) - 1  # less the synchronisation above
        return mem, c["kernel_runs"], syncs, minimum
    finally:
        try:
            bufs.free()
        except Exception:  # noqa: BLE001 (a sticky error from the case; reset_device follows)
            pass


def rows_of(label, mem, launches, syncs, minimum):
    out = []
    total = {"requests": 0, "sectors": 0, "shared_requests": 0, "wavefronts": 0}
    for name, m in sorted(mem.items()):
        if not m["launches"]:
            continue
        r = {"case": label, "kernel": name, "launches": m["launches"], "requests": m["global_requests"],
             "sectors": m["global_sectors"], "shared_requests": m["shared_requests"],
             "wavefronts": m["shared_wavefronts"]}
        out.append(r)
        total["requests"] += r["requests"]; total["sectors"] += r["sectors"]
        total["shared_requests"] += r["shared_requests"]; total["wavefronts"] += r["wavefronts"]
    out.append({"case": label, "kernel": "= total", "launches": launches, "syncs": syncs, "minimum": minimum,
                **total})
    for r in out:
        r["sectors_per_request"] = r["sectors"] / r["requests"] if r["requests"] else 0.0
        r["traffic_over_min"] = r["sectors"] * SECTOR / minimum if minimum else 0.0
        r["wavefronts_per_request"] = r["wavefronts"] / r["shared_requests"] if r["shared_requests"] else 0.0
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smaller decode, prefill, quantize and GEMV shapes")
    ap.add_argument("--only", default="", help="run the cases whose label contains this text")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()
    if not hk.memcheck():
        sys.exit("gpu_cost needs the memcheck build (-DTARNWICK_SANITIZE=memcheck): no traffic counters here")
    head = (f"{'kernel':<58} {'launch':>6} {'requests':>10} {'sect/req':>8} {'traffic/min':>11} "
            f"{'shm req':>9} {'wf/req':>6} {'syncs':>5}")
    # An A100's multiprocessor count for the decode split plan (read once per process).
    hk.set_multiprocessor_count(108)
    order = {}
    for fam, _, _ in CASES:
        order.setdefault(fam, len(order))
    rows = []
    family = None
    for fam, label, build in sorted(CASES, key=lambda c: order[c[0]]):
        if args.only not in label:
            continue
        if fam != family:
            print(f"\n[{fam}]\n{head}")
            family = fam
        t0 = time.time()
        try:
            mem, launches, syncs, minimum = measure(build, args.quick)
        except Exception as e:  # noqa: BLE001 (a failing case is reported, the table goes on)
            print(f"{label}  FAILED: {e} ({hk.last_fault()})")
            rows.append({"case": label, "kernel": "= failed", "error": str(e)})
            hk.reset_device()
            continue
        print(f"{label}  ({time.time() - t0:.0f} s)")
        for r in rows_of(label, mem, launches, syncs, minimum):
            rows.append(r)
            print(f"  {r['kernel'][:56]:<56} {r['launches']:>6} {r['requests']:>10} "
                  f"{r['sectors_per_request']:>8.2f} {r['traffic_over_min']:>11.3f} {r['shared_requests']:>9} "
                  f"{r['wavefronts_per_request']:>6.2f} {r.get('syncs', ''):>5}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


if __name__ == "__main__":
    main()
