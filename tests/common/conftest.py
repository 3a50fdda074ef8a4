"""Session-end guard of the kernel list (kernels.txt beside this file).

The race table (test_race_table.py) and the stream table (test_launch_streams.py) each check
that they launch every kernel the list names; this guard checks that the list names every
kernel the run launched, so a kernel the suite reaches cannot be missing from the tables. The
CPU device keeps the name of every kernel it launched for the life of the process.

TARNWICK_WRITE_KERNEL_LIST=1 rewrites the list from the run (a full plain run of the suite) instead
of checking it."""
import importlib
import os

from helpers.kernel_list import KERNEL_LIST, listed_kernels


def _launched_kernels():
    try:
        hooks = importlib.import_module("_simt_hooks")
    except ImportError:
        return None
    return set(hooks.kernel_counts())


def pytest_sessionfinish(session, exitstatus):
    launched = _launched_kernels()
    if launched is None:
        return
    if os.environ.get("TARNWICK_WRITE_KERNEL_LIST") == "1":
        KERNEL_LIST.write_text("".join(f"{name}\n" for name in sorted(launched)))
        return
    missing = sorted(launched - listed_kernels())
    if not missing:
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    text = (f"kernels launched by this run but missing from {KERNEL_LIST.name} (add them to the race "
            "and stream tables, then to the list):\n" + "".join(f"  {name}\n" for name in missing))
    if reporter is not None:
        reporter.ensure_newline()
        reporter.write_line(text, red=True)
    session.exitstatus = 1
