"""Runs every benchmark of this folder in one process run each and prints their lines.

Python benchmarks are bench/bench_*.py (each prints its own ratios against its peers); C++
benchmarks are built with -DORVEL_BUILD_BENCH=ON into build/bench.
"""
from __future__ import annotations

import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


def run_python() -> int:
    failures = 0
    for script in sorted(HERE.glob("bench_*.py")):
        print(f"== {script.name}", flush=True)
        failures += subprocess.call([sys.executable, str(script)], cwd=ROOT) != 0
    return failures


def run_cpp() -> int:
    build = ROOT / "build" / "bench"
    configure = [
        "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
        "-DORVEL_BUILD_BENCH=ON", "-DORVEL_BUILD_TESTS=OFF", "-DORVEL_BUILD_EXTENSION=OFF",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    if not (HERE / "CMakeLists.txt").exists():
        return 0
    if subprocess.call(configure, stdout=subprocess.DEVNULL) != 0:
        return 1
    if subprocess.call(["cmake", "--build", str(build)]) != 0:
        return 1
    failures = 0
    for exe in sorted((build / "bench").glob("bench_*")):
        if exe.is_file() and exe.stat().st_mode & 0o111:
            print(f"== {exe.name}", flush=True)
            failures += subprocess.call([str(exe)]) != 0
    return failures


if __name__ == "__main__":
    sys.exit(1 if run_python() + run_cpp() else 0)
