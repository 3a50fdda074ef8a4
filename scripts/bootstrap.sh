#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian machine:
# system packages, a Python 3.13 virtual environment in .venv, and the PyPI packages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

need_pkgs=(cmake ninja-build g++ libboost-context-dev googletest libgtest-dev libbenchmark-dev)
missing=()
for p in "${need_pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
  export PYENV_VERSION=3.13.0
  py=$(pyenv which python 2>/dev/null || true)
  [ -n "$py" ] || py=$(command -v python3.13)
  "$py" -m venv "$venv"
fi
stamp="$venv/.requirements-installed"
if [ ! -f "$stamp" ] || [ "$root/requirements-dev.txt" -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$root/requirements-dev.txt"
  touch "$stamp"
fi
