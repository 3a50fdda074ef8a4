"""An empty batch of the batched decode step still refuses a penalty that rounds to 0 in
single precision, in every form: the CPU and launch forms check the float the step
receives, and so must the staged form, which has nothing to stage."""
import numpy as np
import pytest

i64 = np.int64


@pytest.mark.parametrize("form", ["cpu", "staged", "launch"])
@pytest.mark.parametrize("penalty", [1e-50, 7e-46])
def test_empty_batch_refuses_a_penalty_that_is_0_as_float(tw, device_hooks, dev, form, penalty):
    x = np.zeros((0, 4), np.float32)
    dx = dev.upload(x)  # before the counts
    if device_hooks:
        device_hooks.reset_counters()
    args = (0, 4, np.zeros(0, i64), np.zeros(1, i64), penalty, 0.9, 1.0, np.zeros(0, i64))
    fn = {"cpu": tw.decode_step_batched_cpu, "staged": tw.decode_step_batched,
          "launch": tw.decode_step_batched_launch}[form]
    with pytest.raises(ValueError, match="^penalty must be > 0$"):
        fn(x if form != "launch" else dx.ptr, *args)
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0


@pytest.mark.parametrize("form", ["cpu", "staged", "launch"])
def test_empty_batch_with_a_valid_penalty_returns_no_tokens(tw, device_hooks, dev, form):
    x = np.zeros((0, 4), np.float32)
    dx = dev.upload(x)  # before the counts
    if device_hooks:
        device_hooks.reset_counters()
    args = (0, 4, np.zeros(0, i64), np.zeros(1, i64), 1e-30, 0.9, 1.0, np.zeros(0, i64))
    fn = {"cpu": tw.decode_step_batched_cpu, "staged": tw.decode_step_batched,
          "launch": tw.decode_step_batched_launch}[form]
    got = fn(x if form != "launch" else dx.ptr, *args)
    assert got.shape == (0,) and got.dtype == i64
    if device_hooks:
        assert device_hooks.counters()["launches"] == 0 and device_hooks.counters()["mallocs"] == 0
