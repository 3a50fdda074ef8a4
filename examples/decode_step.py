"""One decoding step of a toy model, through the module's three forms.

The engine's last stage turns a hidden state into a token. Here the "model" is a random
projection; the point is the road a step takes through the module's primitives.
"""
import numpy as np

import _tarnwick as tw


def main():
    rng = np.random.default_rng(0)
    hidden, vocab = 64, 1000
    h = rng.standard_normal(hidden).astype(np.float32)

    # Residual update y = h * a + b, on the CPU reference and on the device.
    h_cpu = tw.axpy_cpu(h, 0.5, 0.1)
    h_dev = tw.axpy(h, 0.5, 0.1)
    print(f"device available: {tw.cuda_available()}")
    print(f"axpy: max |cpu - device| = {np.max(np.abs(h_cpu - h_dev)):.3g}")

    # Launch form: raw device pointers (on the CPU device any host address is one).
    out = np.empty_like(h)
    tw.axpy_launch(h.ctypes.data, out.ctypes.data, h.size, 0.5, 0.1)
    print(f"axpy_launch matches staged: {np.array_equal(out, h_dev)}")

    w = rng.standard_normal((vocab, hidden)).astype(np.float32) / np.sqrt(hidden)
    logits = w @ h_dev
    print(f"logits: {logits.shape[0]} tokens, greedy token {int(np.argmax(logits))}")


if __name__ == "__main__":
    main()
