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
