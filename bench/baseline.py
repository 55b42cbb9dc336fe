"""The baseline of the large-chip benchmarks: commit 349a8ef (the search's old defaults) checked
out beside this repository and its extension module built there, so that the old allocator and
the new one are timed on the same machine in the same run.

Run:  .venv/bin/python bench/baseline.py [--commit 349a8ef] [--worktree DIR]

Makes `git worktree add --detach DIR COMMIT` when DIR is not there yet (DIR defaults to
/tmp/kestrine-baseline-349a8ef, never inside this repository), configures it as
scripts/setup.sh configures this tree (CMake, Ninja, Release, the same KESTRINE_ options, this
interpreter and its pybind11) into DIR/build/py, builds only the KestrineCore target, checks in
a fresh interpreter that the modules it imports there are the old ones, and prints the
PYTHONPATH that imports them (DIR/python and DIR/build/py). Nothing of it is committed; a
second run only rebuilds what changed (nothing, normally)."""
from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
COMMIT = "349a8ef"
WORKTREE = Path("/tmp/kestrine-baseline-349a8ef")
BUILD = Path("build") / "py"
# A name the new module has and the old one lacks: the check that the old one was imported.
NEWER_NAME = "single_qubit_lower_bound"
# The options scripts/setup.sh gives CMake (through scikit-build-core); the build type is
# CMakeLists.txt's default, Release, given here as well.
CMAKE_OPTIONS = ("-DCMAKE_BUILD_TYPE=Release", "-DKESTRINE_TESTS=ON", "-DKESTRINE_BENCH=ON",
                 "-DKESTRINE_WERROR=ON")
BUILD_JOBS = 2   # the machine's cores


@dataclass(frozen=True)
class Baseline:
    """The old tree: where it is checked out, its commit, and the PYTHONPATH that imports its
    KestrineCore and its kestrine_allocator."""

    worktree: Path
    commit: str
    module: Path
    pythonpath: str

    def env(self, base: dict[str, str] | None = None) -> dict[str, str]:
        """A copy of `base` (default os.environ) whose PYTHONPATH imports the old modules."""
        env = dict(os.environ if base is None else base)
        env["PYTHONPATH"] = self.pythonpath
        return env


def _git(*args: str, cwd: Path = ROOT) -> str:
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def _tool(name: str) -> str:
    """The tool beside this interpreter (the venv's cmake and ninja), else the one on PATH."""
    beside = Path(sys.executable).parent / name
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    found = shutil.which(name)
    if found is None:
        raise RuntimeError(f"{name} is neither beside {sys.executable} nor on PATH")
    return found


def _pybind11_dir() -> str:
    import pybind11

    return str(pybind11.get_cmake_dir())


def tree_commit() -> str:
    """This tree's commit, said to hold changes not committed when tracked files differ from it
    (the figures of the new side are those of the working tree and the installed module)."""
    head = _git("rev-parse", "HEAD")
    dirty = bool(_git("status", "--porcelain", "--untracked-files=no"))
    return head + (" (with changes not committed)" if dirty else "")


def checkout(commit: str, worktree: Path) -> str:
    """Adds the detached worktree of `commit` at `worktree` unless it is there; returns its
    full commit. Raises RuntimeError for a folder inside this repository, or one that holds
    another commit."""
    worktree = worktree.resolve()
    if worktree == ROOT or ROOT in worktree.parents:
        raise RuntimeError(f"the baseline worktree {worktree} must be outside {ROOT}")
    wanted = _git("rev-parse", "--verify", f"{commit}^{{commit}}")
    if not worktree.exists():
        print(f"git worktree add --detach {worktree} {commit}", file=sys.stderr, flush=True)
        subprocess.run(["git", "worktree", "add", "--detach", str(worktree), wanted], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
    held = _git("rev-parse", "HEAD", cwd=worktree)
    if held != wanted:
        raise RuntimeError(f"{worktree} holds {held[:10]}, not {commit} ({wanted[:10]}): "
                           "remove it (git worktree remove) or give another --worktree")
    return held


def build(worktree: Path) -> Path:
    """Configures the worktree's CMake tree (if it is not configured yet) and builds the
    KestrineCore target; returns the built module."""
    tree = worktree / BUILD
    if not (tree / "build.ninja").is_file():
        print(f"configuring {tree}", file=sys.stderr, flush=True)
        subprocess.run([_tool("cmake"), "-S", str(worktree), "-B", str(tree), "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={_tool('ninja')}",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        f"-Dpybind11_DIR={_pybind11_dir()}", *CMAKE_OPTIONS],
                       check=True, stdout=subprocess.DEVNULL)
    print(f"building KestrineCore in {tree}", file=sys.stderr, flush=True)
    subprocess.run([_tool("ninja"), "-C", str(tree), "-j", str(BUILD_JOBS), "KestrineCore"],
                   check=True, stdout=subprocess.DEVNULL)
    modules = sorted(tree.glob("KestrineCore*.so"))
    if not modules:
        raise RuntimeError(f"no KestrineCore module in {tree} after the build")
    return modules[0]


CHECK = f"""
import json, KestrineCore, kestrine_allocator
print(json.dumps({{"module": KestrineCore.__file__, "package": kestrine_allocator.__file__,
                  "newer": hasattr(KestrineCore, {NEWER_NAME!r})}}))
"""


def verify(baseline: Baseline) -> None:
    """Imports both modules in a fresh interpreter with the baseline's PYTHONPATH; raises
    RuntimeError unless they come from the worktree and the module is the old one."""
    proc = subprocess.run([sys.executable, "-c", CHECK], env=baseline.env(),
                          cwd=baseline.worktree, capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"the old modules do not import: {proc.stderr.strip()[-2000:]}")
    seen = json.loads(proc.stdout.strip().splitlines()[-1])
    for key in ("module", "package"):
        if baseline.worktree not in Path(seen[key]).resolve().parents:
            raise RuntimeError(f"the baseline's PYTHONPATH imports {seen[key]}, not the "
                               f"worktree's")
    if seen["newer"]:
        raise RuntimeError(f"the module at {seen['module']} has {NEWER_NAME}: not the old one")


def ensure_baseline(commit: str = COMMIT, worktree: Path = WORKTREE) -> Baseline:
    """The baseline of `commit`, checked out and built if need be, and verified (see the
    module's docstring)."""
    worktree = worktree.resolve()
    full = checkout(commit, worktree)
    module = build(worktree)
    paths = [worktree / "python", module.parent]
    baseline = Baseline(worktree, full, module, os.pathsep.join(str(p) for p in paths))
    verify(baseline)
    return baseline


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--commit", default=COMMIT, help=f"the old commit (default {COMMIT})")
    parser.add_argument("--worktree", type=Path, default=WORKTREE,
                        help=f"where it is checked out (default {WORKTREE})")
    args = parser.parse_args(argv)
    try:
        baseline = ensure_baseline(args.commit, args.worktree)
    except (RuntimeError, subprocess.CalledProcessError) as exc:
        print(f"baseline: {exc}", file=sys.stderr)
        return 1
    print(baseline.pythonpath)
    return 0


if __name__ == "__main__":
    sys.exit(main())
