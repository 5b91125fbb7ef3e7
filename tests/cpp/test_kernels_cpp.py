"""The kernels' C++ test program (tests/cpp/test_kernels.cpp), built against
talvery_kernels alone into build/kernel-tests (kept between runs, so a second
run only rebuilds what changed) and run once per vector variant of the risk
kernels."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "kernel-tests"
ISAS = ["base", "avx2", "avx512"]


def _compiler():
    for name in [os.environ.get("CXX"), "c++", "g++", "clang++"]:
        if name and shutil.which(name):
            return shutil.which(name)
    return None


def _cmake():
    found = shutil.which("cmake")
    if found:
        return found
    beside = Path(sys.executable).with_name("cmake")  # a venv's cmake package
    return str(beside) if beside.exists() else None


def _run(cmd, **kw):
    done = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} failed:\n{done.stdout}\n{done.stderr}", pytrace=False)
    return done


def _build_with_cmake(cmake, cxx):
    if not (BUILD / "CMakeCache.txt").exists():
        cmd = [cmake, "-S", ROOT / "tests" / "cpp", "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
               f"-DCMAKE_CXX_COMPILER={cxx}"]
        if shutil.which("ninja"):
            cmd += ["-G", "Ninja"]
        _run(cmd)
    jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    _run([cmake, "--build", BUILD, "--parallel", jobs])
    return BUILD / "test_kernels"


def _build_directly(cxx):
    # No CMake here: the same flags the kernels' build file gives.
    sources = sorted((ROOT / "src" / "kernels").glob("*.cpp")) + [ROOT / "tests" / "cpp" / "test_kernels.cpp"]
    headers = sorted((ROOT / "src" / "kernels").glob("*.hpp"))
    exe = BUILD / "direct" / "test_kernels"
    if exe.exists() and all(p.stat().st_mtime <= exe.stat().st_mtime for p in sources + headers):
        return exe
    exe.parent.mkdir(parents=True, exist_ok=True)
    _run([cxx, "-std=c++17", "-O2", "-Wall", "-Wextra", "-ffp-contract=off", "-I", ROOT / "src",
          *sources, "-o", exe])
    return exe


@pytest.fixture(scope="module")
def program():
    cxx = _compiler()
    if cxx is None:
        pytest.skip("no C++ compiler on this machine (set CXX, or install g++ or clang++): "
                    "the kernels' C++ tests are built from source")
    cmake = _cmake()
    return _build_with_cmake(cmake, cxx) if cmake else _build_directly(cxx)


@pytest.fixture(scope="module")
def runs(program):
    """Each variant's output, or None where the processor lacks it."""
    out = {}
    for isa in ISAS:
        done = subprocess.run([str(program)], capture_output=True, text=True,
                              env=dict(os.environ, TALVERY_RISK_ISA=isa))
        lines = dict(line.split(" ", 1) for line in done.stdout.splitlines() if line.startswith(("isa ", "digest ")))
        out[isa] = None if lines.get("isa") != isa else (done, lines["digest"])
    return out


@pytest.mark.parametrize("isa", ISAS)
def test_kernel_edge_cases(runs, isa):
    if runs[isa] is None:
        pytest.skip(f"this processor has no {isa} kernels")
    done, _ = runs[isa]
    assert done.returncode == 0, done.stdout + done.stderr


def test_every_vector_variant_gives_the_same_bits(runs):
    digests = {isa: run[1] for isa, run in runs.items() if run is not None}
    assert len(set(digests.values())) == 1, digests
