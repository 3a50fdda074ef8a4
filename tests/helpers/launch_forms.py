"""The module's launch forms and their parameters, read from its function table (the stream
and race tables make their arguments from these)."""
import importlib
import re


def launch_forms():
    """Names of every launch form of the module (empty when it does not import)."""
    try:
        tw = importlib.import_module("_tarnwick")
    except ImportError:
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
