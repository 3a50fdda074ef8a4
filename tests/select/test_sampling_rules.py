"""Rules every sampler shares: the seeded uniform draw and the candidate order, seen
through the CPU reference samplers."""
import numpy as np
import pytest

from helpers import sampling_oracle as oracle

f32 = np.float32
NAN_NEG = oracle.NAN_NEG
sampler = oracle.sampler


@pytest.mark.parametrize("seed,u", [(0, 0.8833107948303223), (1, 0.5665615797042847),
                                    (3, 0.11345034092664719), (0 ^ 0x58544300, 0.7173346281051636),
                                    (4 ^ 0x58544300, 0.3381015956401825)])
def test_model_draw_values(seed, u):
    assert oracle.splitmix64(0) == 0xE220A8397B1DCDAF
    assert oracle.seed_uniform(seed) == f32(u)


SEEDS = [0, 1, 2, 3, 17, 2 ** 32 - 1, 2 ** 32, 2 ** 63 - 1, 2 ** 63, 2 ** 64 - 1] + list(range(100, 160))


def test_draw_is_seed_uniform(tw):
    # Equal weights over the whole row: the token is the first r with r + 1 >= u * n.
    fn = sampler(tw, "topk")
    n = 64
    x = np.zeros(n, f32)
    for seed in SEEDS:
        target = f32(oracle.seed_uniform(seed) * f32(n))
        want = max(int(np.ceil(target)) - 1, 0)
        assert fn(x, n, 1.0, seed) == want, seed


def test_seed_is_the_only_state(tw):
    fn = sampler(tw, "minp")
    x = np.random.default_rng(0).standard_normal(200).astype(f32)
    first = [fn(x, 0.01, 1.0, s) for s in range(30)]
    assert first == [fn(x, 0.01, 1.0, s) for s in range(30)]
    assert len(set(first)) > 3


def test_equal_logits_draw_examples(tw):
    fn = sampler(tw, "topk")
    x = np.array([1.0, 1.0], f32)
    assert fn(x, 2, 1.0, 0) == 1   # T = 1.7666216
    assert fn(x, 2, 1.0, 3) == 0   # T = 0.2269007


def test_xtc_decision_draw(tw):
    fn = sampler(tw, "xtc")
    x = np.array([3.0, 2.0, 1.0, 0.0], f32)
    # Seed 0's decision draw is 0.7173346; top_n >= n - 1 keeps the last position only.
    assert fn(x, 10, 0.72, 1.0, 0) == 3
    assert fn(x, 3, 1.0, 1.0, 0) == 3
    # Below the draw nothing is dropped: the main draw 0.883 of seed 0 is then taken over
    # the whole row.
    assert fn(x, 10, 0.71, 1.0, 0) == oracle.xtc(oracle.Row(x, 1.0), oracle.seed_uniform(0), 10, 0.71, 0)
    for seed in range(20):
        assert fn(x, 0, 1.0, 1.0, seed) == fn(x, 3, 0.0, 1.0, seed)


def test_order_of_zero_signs_and_infinities(tw):
    fn = sampler(tw, "topk")
    assert fn(np.array([0.0, -0.0], f32), 1, 1.0, 0) == 0
    assert fn(np.array([-0.0, 0.0], f32), 1, 1.0, 0) == 0
    assert fn(np.array([1.0, np.inf, 5.0], f32), 1, 1.0, 0) == 1
    assert fn(np.array([2.0, 2.0, 2.0], f32), 1, 1.0, 5) == 0


def test_nan_scores_rank_like_device_keys(tw):
    # A NaN with the sign bit clear ranks first, one with it set last, as the device's
    # packed keys place them; both are orderings the sort can rely on.
    fn = sampler(tw, "topk")
    assert fn(np.array([1.0, np.nan, np.inf], f32), 1, 1.0, 0) == 1
    x = np.array([NAN_NEG, -np.inf, 1.0], f32)
    assert fn(x, 1, 1.0, 0) == 2
    # XTC keeping only the last position exposes the bottom of the order.
    assert sampler(tw, "xtc")(x, 5, 1.0, 1.0, 0) == 0
