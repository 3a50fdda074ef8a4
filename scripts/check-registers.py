#!/usr/bin/env python3
"""Register check of the cuda build: compiles every kernel source under kernels/ for sm_80 and
sm_86 as the cuda backend does and reads ptxas's statistics of each kernel. Fails when a kernel
spills registers, or cannot launch at its largest block, the block size of its
__launch_bounds__; also when a kernel templated on a block size has no __launch_bounds__
(ptxas would then budget registers for a block size the instance never runs at). Kernels
without bounds that could not run 1024 threads are listed, not failed: their launcher picks
the block size. Problems of the kernels named in scripts/register-known.txt are listed, not
failed.

Before that it checks itself on planted faults (a kernel that spills under its bounds of 1024
threads, a block-size template without bounds).

usage: check-registers.py [--nvcc PATH] [--jobs N] [--verbose]"""
import argparse
import concurrent.futures
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
ARCHS = ("80", "86")
REGISTERS_PER_SM = 65536      # sm_80 and sm_86: 64K 32-bit registers per multiprocessor
REGISTER_UNIT = 256           # registers are allocated per warp in units of 256
DEFAULT_BLOCK = 1024          # the most a kernel without __launch_bounds__ may be launched with
KNOWN = ROOT / "scripts" / "register-known.txt"  # known problems: listed, not failed
# Flags of the cuda backend's CUDA compilation (CMakeLists.txt), Release.
FLAGS = ["-x", "cu", "-std=c++17", "-O3", "-DNDEBUG", "-DTARNWICK_BACKEND_CUDA=1", "--fmad=false",
         "--expt-relaxed-constexpr", f"-I{ROOT}", "-Xptxas", "-v"]

ENTRY = re.compile(r"Compiling entry function '(\w+)' for 'sm_(\d+)'")
SPILL = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers")
PTX_ENTRY = re.compile(r"^(?:\.visible\s+)?\.entry\s+(\w+)\(", re.M)
MAXNTID = re.compile(r"\.maxntid\s+(\d+),\s*(\d+),\s*(\d+)")
# A block-size template parameter: an int parameter named like a block or thread count.
BLOCK_TEMPLATE = re.compile(
    r"template\s*<([^<>]*)>\s*__global__\s+void\s+(__launch_bounds__\s*\([^)]*\)\s*)?(\w+)\s*\(")
BLOCK_PARAM = re.compile(r"\bint\s+(\w*(?:BLOCK|Block|THREADS|Threads)\w*)")


def demangle(names):
    if not names or shutil.which("c++filt") is None:
        return {n: n for n in names}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def compile_unit(nvcc, src, keep):
    gencode = [f"-gencode=arch=compute_{a},code=sm_{a}" for a in ARCHS]
    run = subprocess.run([nvcc, *FLAGS, *gencode, "-keep", f"--keep-dir={keep}", "-c", str(src),
                          "-o", os.path.join(keep, src.stem + ".o")],
                         capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"{src}: nvcc failed\n{run.stderr}")
    kernels = {}  # (name, arch) -> {regs, spill, stack}
    current = None
    for line in run.stderr.splitlines():
        m = ENTRY.search(line)
        if m:
            current = (m.group(1), m.group(2))
            kernels[current] = {"regs": 0, "spill": 0, "stack": 0}
            continue
        if current is None:
            continue
        m = SPILL.search(line)
        if m:
            kernels[current]["stack"] = int(m.group(1))
            kernels[current]["spill"] = int(m.group(2)) + int(m.group(3))
        m = USED.search(line)
        if m:
            kernels[current]["regs"] = int(m.group(1))
            current = None
    bounds = {}
    for ptx in pathlib.Path(keep).glob(src.stem + ".compute_*.ptx"):
        text = ptx.read_text()
        starts = [(m.start(), m.group(1)) for m in PTX_ENTRY.finditer(text)]
        for i, (pos, name) in enumerate(starts):
            end = starts[i + 1][0] if i + 1 < len(starts) else len(text)
            head = text[pos:end].split("{", 1)[0]
            m = MAXNTID.search(head)
            if m:
                bounds[name] = int(m.group(1)) * int(m.group(2)) * int(m.group(3))
    return kernels, bounds


def registers_needed(regs, threads):
    per_warp = -(-regs * 32 // REGISTER_UNIT) * REGISTER_UNIT
    return per_warp * (-(-threads // 32))


def unbounded_block_templates(src):
    text = src.read_text()
    bad = []
    for m in BLOCK_TEMPLATE.finditer(text):
        if m.group(2) is None and BLOCK_PARAM.search(m.group(1)):
            bad.append(m.group(3))
    return bad


# Planted faults the check must report: a kernel that spills under its bounds (it could not
# run 1024 threads otherwise), and a block-size template without bounds.
PLANTED = r"""
template <int BLOCK>
__global__ void unbounded_kernel(float* p) { p[threadIdx.x] *= 2.0f; }
template __global__ void unbounded_kernel<256>(float*);

__device__ float mix(float a, float b) { return a * 1.0001f + b; }
#define HEAVY(NAME, BOUNDS)                                                     \
  __global__ void BOUNDS NAME(const float* in, float* out, int n) {            \
    float v[96];                                                                \
    _Pragma("unroll") for (int i = 0; i < 96; ++i) v[i] = in[i * n + threadIdx.x]; \
    _Pragma("unroll") for (int r = 0; r < 8; ++r)                               \
      _Pragma("unroll") for (int i = 0; i < 96; ++i) v[i] = mix(v[i], v[(i + r + 1) % 96]); \
    float s = 0.0f;                                                             \
    _Pragma("unroll") for (int i = 0; i < 96; ++i) s += v[i] * v[(i * 7) % 96]; \
    out[threadIdx.x] = s;                                                       \
  }
HEAVY(heavy_kernel, )
HEAVY(heavy_bounded_kernel, __launch_bounds__(1024))
"""


def check(nvcc, sources, jobs, verbose):
    failures, notes = [], []
    for src in sources:
        for name in unbounded_block_templates(src):
            failures.append(f"{rel(src)}: kernel {name} is templated on its block size "
                            "but has no __launch_bounds__")
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        futures = {}
        for src in sources:
            keep = os.path.join(tmp, src.parent.name + "_" + src.stem)
            os.makedirs(keep)
            futures[src] = pool.submit(compile_unit, nvcc, src, keep)
        results = {src: f.result() for src, f in futures.items()}
    count = 0
    for src, (kernels, bounds) in results.items():
        names = demangle(sorted({n for n, _ in kernels}))
        for (name, arch), k in sorted(kernels.items()):
            count += 1
            bounded = name in bounds
            block = bounds.get(name, DEFAULT_BLOCK)
            need = registers_needed(k["regs"], block)
            where = f"{rel(src)}: {names.get(name, name)} on sm_{arch}"
            if verbose:
                print(f"{where}: {k['regs']} registers, block {block}, {k['spill']} bytes spilled, "
                      f"{k['stack']} bytes stack")
            if k["spill"]:
                failures.append(f"{where}: spills {k['spill']} bytes ({k['regs']} registers)")
            if need > REGISTERS_PER_SM and not bounded:
                # ptxas does not know the block size it runs at: the launcher decides.
                notes.append(f"{where}: {k['regs']} registers per thread, too many for {block} threads; "
                             "__launch_bounds__ of its block size would let ptxas check it")
            elif need > REGISTERS_PER_SM:
                failures.append(f"{where}: {k['regs']} registers per thread cannot launch at {block} threads "
                                f"({need} > {REGISTERS_PER_SM})")
    if count == 0:
        failures.append("no kernel statistics found (ptxas -v output changed?)")
    return count, failures, notes


def rel(path):
    try:
        return path.relative_to(ROOT)
    except ValueError:
        return path.name


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nvcc", default=shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        planted = pathlib.Path(tmp) / "planted.cu"
        planted.write_text(PLANTED)
        _, caught, _ = check(args.nvcc, [planted], 1, False)
    want = ["unbounded_kernel is templated", "heavy_bounded_kernel(float const*, float*, int) on sm_80: spills"]
    missed = [w for w in want if not any(w in c for c in caught)]
    if missed:
        print("register check: the planted faults were not all reported:", missed, caught, file=sys.stderr)
        return 1
    sources = sorted((ROOT / "kernels").rglob("*.cu"))
    count, failures, notes = check(args.nvcc, sources, args.jobs, args.verbose)
    known = [line.split("#")[0].strip() for line in KNOWN.read_text().splitlines()]
    known = [k for k in known if k]
    tracked = [f for f in failures if any(re.search(rf"::{re.escape(k)}[<(]", f) for k in known)]
    failures = [f for f in failures if f not in tracked]
    if tracked:
        print(f"register check: {len(tracked)} known problem(s) of the kernels in {KNOWN.name}:")
        for t in tracked:
            print("   ", t)
    if notes:
        print(f"register check: {len(notes)} kernel build(s) without __launch_bounds__ need more registers "
              f"than a {DEFAULT_BLOCK}-thread block has (fine if launched with fewer threads):")
        for n in notes:
            print("   ", n)
    for f in failures:
        print("register check:", f, file=sys.stderr)
    print(f"register check: {count} kernel builds (sm_{', sm_'.join(ARCHS)}) in {len(sources)} sources, "
          f"{len(failures)} problem(s); the {len(want)} planted faults reported")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
