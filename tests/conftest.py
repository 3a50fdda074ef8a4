"""Shared fixtures: the module under test and, on the CPU device, its test hooks."""
import importlib

import pytest


@pytest.fixture(scope="session")
def tw():
    return importlib.import_module("_tarnwick")


@pytest.fixture(scope="session")
def hooks():
    """Test-only control of the CPU device (counters, faults, streams, capture)."""
    try:
        return importlib.import_module("_simt_hooks")
    except ImportError:
        pytest.skip("needs the CPU device's test hooks (simt build)")


def _clean(hooks):
    hooks.set_deferred(False)
    hooks.reset_device()
    hooks.clear_failures()
    hooks.set_block_order("in_order")
    hooks.set_thread_order("alternating")


@pytest.fixture
def dev(hooks):
    """The test hooks on a clean device: no pending errors, captures, injected failures or
    deferred work, blocks in order, counters at zero; left clean again afterwards."""
    _clean(hooks)
    hooks.reset_counters()
    yield hooks
    _clean(hooks)
    hooks.get_last_error()


@pytest.fixture
def live0(dev):
    """Device bytes alive at the start of a test: caches of earlier calls keep theirs."""
    return dev.counters()["live_bytes"]
