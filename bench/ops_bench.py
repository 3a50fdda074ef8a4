"""Wall time of the CPU references and the staged forms of the module's operations.

    PYTHONPATH=build/simt/python .venv/bin/python bench/ops_bench.py [--repeat N]

On the simt backend the staged forms run on the CPU device (a fiber per GPU thread), so their
times say how the device copes, not how a GPU would; the CPU references' times are real. With
the test hooks importable, the device memory each operation's caches keep is reported too.
"""
import argparse
import time

import numpy as np

import _tarnwick as tw

try:
    import _simt_hooks as hooks
except ImportError:
    hooks = None


def timed(fn, repeat):
    fn()  # first call: caches, tuning, graphs
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    vocab, hidden, rows = 32000, 4096, 8
    logits = rng.standard_normal(vocab).astype(np.float32)
    probs = np.exp(logits - logits.max())
    probs /= probs.sum()
    x = rng.standard_normal((rows, hidden)).astype(np.float32)
    w = np.ones(hidden, np.float32)
    history = list(rng.integers(0, vocab, 256))
    cases = [
        ("silu", lambda: tw.silu_cpu(x), lambda: tw.silu(x)),
        ("rmsnorm", lambda: tw.rmsnorm_cpu(x, w), lambda: tw.rmsnorm(x, w)),
        ("softmax", lambda: tw.softmax_cpu(x), lambda: tw.softmax(x)),
        ("argmax", lambda: tw.argmax_cpu(logits), lambda: tw.argmax(logits)),
        ("topk k=50", lambda: tw.topk_cpu(logits, 50), lambda: tw.topk(logits, 50)),
        ("topp p=0.9", lambda: tw.topp_cpu(probs, 0.9), lambda: tw.topp(probs, 0.9)),
        ("logit_penalties", lambda: tw.logit_penalties_cpu(logits, history, 1.2, 0.1, 0.1),
         lambda: tw.logit_penalties(logits, history, 1.2, 0.1, 0.1)),
    ]
    print(f"{'operation':<18}{'cpu ms':>10}{'staged ms':>12}{'device bytes kept':>20}")
    for name, cpu, staged in cases:
        live0 = hooks.counters()["live_bytes"] if hooks else 0
        t_cpu = timed(cpu, args.repeat) * 1e3
        t_staged = timed(staged, args.repeat) * 1e3
        kept = f"{hooks.counters()['live_bytes'] - live0:>20}" if hooks else f"{'-':>20}"
        print(f"{name:<18}{t_cpu:>10.2f}{t_staged:>12.2f}{kept}")


if __name__ == "__main__":
    main()
