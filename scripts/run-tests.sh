#!/usr/bin/env bash
# Builds both backends and runs every test: the CPU device's C++ tests, then the Python
# suite on the simt backend (which also checks that the cuda build fails cleanly here),
# once as is, once with the CPU device deferred (--deferred) and once with its warp-ahead
# thread order (--warp-ahead).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
py="$root/.venv/bin/python"
jobs=$(nproc)

cmake -S "$root" -B "$root/build/simt" -G Ninja -DTARNWICK_BACKEND=simt \
  -DTARNWICK_BUILD_TESTS=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build "$root/build/simt" -j "$jobs"

cuda_env=()
nvcc_bin=$(command -v nvcc || true)
[ -n "$nvcc_bin" ] || { [ -x /usr/local/cuda/bin/nvcc ] && nvcc_bin=/usr/local/cuda/bin/nvcc; }
if [ -n "$nvcc_bin" ]; then
  cmake -S "$root" -B "$root/build/cuda" -G Ninja -DTARNWICK_BACKEND=cuda \
    -DCMAKE_CUDA_COMPILER="$nvcc_bin" -DPython_EXECUTABLE="$py" >/dev/null
  cmake --build "$root/build/cuda" -j "$jobs"
  cuda_env=(TARNWICK_CUDA_BUILD="$root/build/cuda/python")
else
  echo "nvcc not found: the cuda backend is not built"
fi

ctest --test-dir "$root/build/simt" --output-on-failure -j "$jobs"
cd "$root"
env "${cuda_env[@]}" PYTHONPATH="$root/build/simt/python" "$py" -m pytest tests "$@"
# Again with the CPU device deferring enqueued work until a synchronisation needs it, as a
# GPU may: a test or a function that reads a launch's result before waiting for it fails.
env "${cuda_env[@]}" PYTHONPATH="$root/build/simt/python" "$py" -m pytest tests -q --deferred "$@"
# Again with one warp running ahead of the others after each warp collective, as a GPU may: a
# shared-memory overwrite that races another warp's read fails.
env "${cuda_env[@]}" PYTHONPATH="$root/build/simt/python" "$py" -m pytest tests -q --warp-ahead "$@"
