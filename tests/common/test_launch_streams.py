"""Every launch form, read from the module's function table, runs on the stream it is given.

Each form is called on a non-blocking stream with the CPU device deferred; synchronising only
that stream must run all of its work and change its output. A form that enqueues on the legacy
stream (or any other) leaves work queued and its output unwritten, as it would on a GPU where
the caller only waits for its own stream.

Arguments are made from each signature: `int` parameters are device pointers (each its own
buffer), `object` ones optional pointers (None), integer scalars take their value from SIZES,
floats from their default or FLOATS, arrays from ARRAYS. A new launch form with a parameter
name none of these tables knows fails here until the name is added."""
import importlib
import inspect
import re

import numpy as np
import pytest

from helpers import f32_to_bf16_bits

SIZES = {
    "n": 256, "rows": 2, "cols": 96, "k": 4, "m": 8, "seq": 4, "dim": 64, "pos_offset": 3,
    "batch": 2, "hq": 4, "hkv": 2, "t_seq": 16, "page": 16, "tbl_width": 2, "t_rows": 16,
    "top_n": 2, "allowed_length": 2, "seed": 5,
}
FLOATS = {
    "a": 1.5, "b": 0.5, "t": 0.8, "eps": 1e-5, "theta": 10000.0, "p": 0.9, "penalty": 1.2,
    "repetition": 1.2, "presence": 0.1, "frequency": 0.1, "min_p": 0.05, "top_a": 0.2,
    "nsigma": 1.0, "probability": 0.5, "z": 0.9, "eta": 0.01, "typical": 0.9, "mu": 10.0,
    "tau": 5.0, "multiplier": 1.75, "scale": 0.05, "sa": 0.01, "sb": 0.01,
}
BOOLS = {"neox": False, "causal": True}
# Host arrays of the waiting forms, from the sizes above.
ARRAYS = {
    "seeds": lambda: np.arange(SIZES["rows"], dtype=np.int64),
    "mus": lambda: np.full(SIZES["rows"], FLOATS["mu"], dtype=np.float32),
    "ids": lambda: np.zeros(0, dtype=np.int64),
    "offs": lambda: np.zeros(SIZES["rows"] + 1, dtype=np.int64),
}
# Pointers to integers (token ids, offsets, lengths, page tables, counts): zero is valid
# everywhere. Every other pointer holds floats of the form's element type in [0.25, 0.75).
INT_POINTERS = {"token_ids", "ids_offsets", "table", "lens", "ids", "count", "idxs"}
BUFFER_BYTES = 1 << 18


def _tarnwick_or_none():
    try:
        return importlib.import_module("_tarnwick")
    except ImportError:
        return None


def launch_forms():
    tw = _tarnwick_or_none()
    if tw is None:
        return []
    return sorted(name for name in dir(tw) if re.search(r"_launch(_bf16|_fp16)?$", name))


def parameters(fn):
    """(name, annotation text, default text or None) of a function's __doc__ signature."""
    sig = fn.__doc__.strip().splitlines()[0]
    inner = sig[sig.index("(") + 1: sig.rindex(")")]
    out = []
    for part in re.split(r",\s*(?=\w+:)", inner):
        name, _, rest = part.partition(": ")
        ann, _, default = rest.partition(" = ")
        out.append((name.strip(), ann.strip(), default.strip() or None))
    return out


def pointer_buffer(rng, form, name):
    if name in INT_POINTERS:
        return np.zeros(BUFFER_BYTES, dtype=np.uint8)
    values = rng.uniform(0.25, 0.75, BUFFER_BYTES // 4).astype(np.float32)
    if form.endswith("_bf16"):
        return f32_to_bf16_bits(values).view(np.uint8)
    if form.endswith("_fp16"):
        return values.astype(np.float16).view(np.uint8)
    return values.view(np.uint8)


def make_arguments(dev, form, params):
    """Arguments by name, and the device buffers of the pointers."""
    rng = np.random.default_rng(abs(hash(form)) % (1 << 32))
    args, buffers = {}, []
    for name, ann, default in params:
        if name == "stream":
            continue
        if ann == "int":
            buffers.append(dev.upload(pointer_buffer(rng, form, name)))
            args[name] = buffers[-1].ptr
        elif ann == "object":
            args[name] = None
        elif ann == "bool":
            assert name in BOOLS, f"{form}: no value for flag '{name}'; add it to BOOLS"
            args[name] = BOOLS[name]
        elif "SupportsFloat" in ann:
            if default is None:
                assert name in FLOATS, f"{form}: no value for '{name}'; add it to FLOATS"
                args[name] = FLOATS[name]
        elif "SupportsInt" in ann:
            if default is None or name in SIZES:
                assert name in SIZES, f"{form}: no value for '{name}'; add it to SIZES"
                args[name] = SIZES[name]
        elif "ArrayLike" in ann:
            assert name in ARRAYS, f"{form}: no array for '{name}'; add it to ARRAYS"
            args[name] = ARRAYS[name]()
        else:
            pytest.fail(f"{form}: parameter '{name}' of unknown kind {ann!r}")
    return args, buffers


def _work(clean_device):
    c = clean_device.counters()
    return c["launches"] + c["graph_launches"]


@pytest.mark.parametrize("form", launch_forms())
def test_launch_form_runs_on_the_given_stream(tw, clean_device, dev, form):
    args, buffers = make_arguments(dev, form, parameters(getattr(tw, form)))
    before = [b.get() for b in buffers]
    s = clean_device.stream_create(non_blocking=True)
    clean_device.set_deferred(True)
    try:
        work = _work(clean_device)
        result = getattr(tw, form)(**args, stream=s)
        clean_device.stream_synchronize(s)
        assert _work(clean_device) > work, "nothing was launched"
        assert clean_device.pending_work() == 0, "work left queued on another stream than the one given"
        # The waiting forms (samplers, decode step) return what they computed instead.
        if result is None:
            assert any(not np.array_equal(b.get(), b0) for b, b0 in zip(buffers, before)), "nothing written"
    finally:
        if clean_device.pending_work():
            clean_device.reset_device()  # queued work must not outlive the test's buffers
        clean_device.stream_destroy(s)


def test_a_form_on_the_legacy_stream_is_caught(tw, clean_device, dev):
    # What the table test sees when a launch form ignores its stream argument.
    x = dev.upload(np.ones(64, dtype=np.float32))
    y = dev.zeros(64, np.float32)
    s = clean_device.stream_create(non_blocking=True)
    clean_device.set_deferred(True)
    try:
        tw.axpy_launch(x.ptr, y.ptr, 64, 2.0, 0.0, 0)
        clean_device.stream_synchronize(s)
        assert clean_device.pending_work() == 1 and not y.get().any()
        clean_device.stream_synchronize(0)
        assert (y.get() == 2).all()
    finally:
        clean_device.stream_destroy(s)


class NoMemory:
    """Stands in for device memory where only the arguments' names matter."""

    def upload(self, array):
        return type("Unallocated", (), {"ptr": 0})()


def test_signature_parsing_covers_the_golden_table():
    # Every launch form of the golden table, built or not, gets its arguments from the tables.
    import json
    import pathlib

    golden = json.loads((pathlib.Path(__file__).parents[1] / "frame" / "golden" / "signatures.json").read_text())
    for entry in golden:
        if not re.search(r"_launch(_bf16|_fp16)?$", entry["name"]):
            continue

        class Fn:
            __doc__ = entry["doc"]

        args, _ = make_arguments(NoMemory(), entry["name"], parameters(Fn))
        assert set(args) | {"stream"} >= {p[0] for p in parameters(Fn) if p[2] is None}
