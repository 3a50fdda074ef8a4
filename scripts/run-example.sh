#!/usr/bin/env bash
# Builds and installs the module into .venv (simt backend: kernels run on the CPU device
# where there is no GPU) and runs one decoding step of a toy model through it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
py="$root/.venv/bin/python"
backend=${1:-simt}
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Cbuild-dir="$root/build/wheel-$backend" -Ccmake.define.TARNWICK_BACKEND="$backend" "$root"
cd "$root/examples"
"$py" decode_step.py
