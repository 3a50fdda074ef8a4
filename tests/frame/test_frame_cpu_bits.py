"""axpy_cpu gives the recorded output bits on a fixed set of inputs (special values, every
size class of a vector loop)."""
import os

import numpy as np
import pytest

from helpers.cpu_bits import SIZES, Golden, det_floats, with_specials

GOLDEN = Golden(os.path.join(os.path.dirname(__file__), "golden", "cpu_bits.json"))


@pytest.mark.parametrize("a,b", [(1.0, 0.0), (0.5, -3.0), (-2.5, 1e-30), (3e38, 1.0),
                                 (float("inf"), 0.0)])
def test_axpy(tw, a, b):
    for n in SIZES:
        x = with_specials(det_floats((n,), 71 + n, scale=8.0), n)
        GOLDEN.check("exact", f"axpy/{a!r}/{b!r}/n{n}", tw.axpy_cpu(x, a, b))
    GOLDEN.check("exact", f"axpy/{a!r}/{b!r}/2d", tw.axpy_cpu(det_floats((3, 5), 73), a, b))
    GOLDEN.check("exact", f"axpy/{a!r}/{b!r}/empty", tw.axpy_cpu(np.zeros((0, 2), np.float32), a, b))
