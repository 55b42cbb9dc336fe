"""The distributions built by scripts/build_dist.sh: a manylinux wheel that works in a fresh
virtual environment, away from the source and build trees, and an sdist that holds what the
build needs. The wheel is built once per run, from the sdist (about a minute)."""
import json
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path

import pytest

import KestrineCore as K

import chipdata as C
from test_exact_values import RECORDED_TOTALS, gate_frequencies, idle_frequencies

ROOT = Path(__file__).resolve().parents[1]

# The sanitizer pass runs under a preloaded sanitizer runtime, which every subprocess (compiler,
# pip, ldd) would inherit; the wheel holds the release build, which the first pass tests.
pytestmark = pytest.mark.skipif(
    bool(os.environ.get("KESTRINE_EXPECT_MODULE")), reason="the wheel is tested in the release pass"
)

# What a machine with no development packages has: the environment without any path into this
# checkout, its build trees or the development virtual environment.
CLEAN_ENV = {
    k: v for k, v in os.environ.items()
    if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "LD_PRELOAD", "LD_LIBRARY_PATH")
}

# Libraries that every manylinux platform provides: the C and C++ runtime and the loader.
PLATFORM_RUNTIME = {"linux-vdso", "ld-linux-x86-64", "libc", "libm", "libpthread", "libdl",
                    "librt", "libgcc_s", "libstdc++"}

# Loads the sample chip, assigns each given set of frequencies and prints the totals as hex.
CLIENT = """
import json, sys
import KestrineCore as K
task = json.load(sys.stdin)
chip = K.ChipError(12, 6)
chip.load_file(task["qubit_data"], task["xtalk_sim"])
totals = []
for idle, gates in task["assignments"]:
    chip.assign_qubit_frequencies(idle)
    chip.assign_coupler_frequencies(gates)
    totals.append([K.single_err_model(chip, [], False)[0].hex(),
                   K.twoq_err_model(chip, [], False)[0].hex()])
print(json.dumps({"module": K.__file__, "totals": totals}))
"""


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, env=CLEAN_ENV, **kwargs)
    assert result.returncode == 0, f"{args}\n{result.stdout}\n{result.stderr}"
    return result.stdout


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """(wheel, sdist) as written by the build command."""
    out = tmp_path_factory.mktemp("dist")
    run(["bash", str(ROOT / "scripts" / "build_dist.sh"), str(out)])
    wheels, sdists = list(out.glob("*.whl")), list(out.glob("*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, sorted(p.name for p in out.iterdir())
    return wheels[0], sdists[0]


@pytest.fixture(scope="module")
def site_packages(dist, tmp_path_factory):
    """The site-packages of a fresh virtual environment with only the wheel installed, offline.

    NumPy, the wheel's one dependency, stays out: only the array functions import it."""
    home = tmp_path_factory.mktemp("venv")
    run([sys.executable, "-m", "venv", str(home)])
    run([str(home / "bin" / "python"), "-m", "pip", "install", "--quiet", "--no-index",
         "--no-deps", "--disable-pip-version-check", str(dist[0])])
    (site,) = (home / "lib").glob("python3.*/site-packages")
    return site


def test_wheel_carries_the_manylinux_tag_it_meets(dist):
    wheel, _ = dist
    shown = " ".join(run([sys.executable, "-m", "auditwheel", "show", str(wheel)]).split())
    met = re.search(r'consistent with the following platform tag: "(manylinux_2_\d+_x86_64)"', shown)
    assert met, shown
    tag = f"cp311-cp311-{met[1]}"
    assert wheel.name.endswith(f"-{tag}.whl")
    with zipfile.ZipFile(wheel) as zf:
        (meta,) = [n for n in zf.namelist() if n.endswith(".dist-info/WHEEL")]
        tags = [line.split(":", 1)[1].strip() for line in zf.read(meta).decode().splitlines()
                if line.startswith("Tag:")]
    assert tags == [tag]


def test_sdist_holds_exactly_the_build_inputs(dist):
    _, sdist = dist
    top = sdist.name[: -len(".tar.gz")]
    with tarfile.open(sdist) as tf:
        members = {m.name.removeprefix(top + "/") for m in tf.getmembers() if m.isfile()}
    wanted = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md",
              "data/sample_qubit_data.json", "data/sample_xtalk_sim.json"}
    wanted |= {p.relative_to(ROOT).as_posix() for d in ("src", "stubs", "python")
               for p in (ROOT / d).rglob("*") if p.is_file() and "__pycache__" not in p.parts}
    assert members == wanted


def test_installed_wheel_reproduces_recorded_totals(site_packages, tmp_path):
    chip = K.ChipError(12, 6)
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    assignments = []
    for kind, _, _ in RECORDED_TOTALS:
        idle = idle_frequencies(chip, kind)
        chip.assign_qubit_frequencies(idle)
        assignments.append((idle, gate_frequencies(chip)))
    task = {"qubit_data": C.SAMPLE_QUBITS, "xtalk_sim": C.SAMPLE_XTALK, "assignments": assignments}
    python = site_packages.parents[2] / "bin" / "python"
    out = run([str(python), "-c", CLIENT], input=json.dumps(task), cwd=tmp_path)
    result = json.loads(out.splitlines()[-1])
    assert Path(result["module"]).parent == site_packages
    totals = [[float.fromhex(single), float.fromhex(two)] for single, two in result["totals"]]
    assert totals == [[float.fromhex(single), float.fromhex(two)]
                      for _, single, two in RECORDED_TOTALS]


def test_installed_wheel_carries_the_stubs(site_packages):
    stub = (ROOT / "stubs" / "KestrineCore.pyi").read_bytes()
    assert (site_packages / "KestrineCore.pyi").read_bytes() == stub
    assert (site_packages / "KestrineCore-stubs" / "__init__.pyi").read_bytes() == stub


def test_installed_module_links_only_the_platform_runtime(site_packages):
    (module,) = site_packages.glob("KestrineCore.*.so")
    foreign = []
    for line in run(["ldd", str(module)]).splitlines():
        name, arrow, rest = line.strip().partition(" => ")
        target = rest.split(" (")[0] if arrow else name.split(" (")[0]
        if target == "not found":
            foreign.append(line.strip())
        elif Path(name.split(" (")[0]).name.split(".so")[0] not in PLATFORM_RUNTIME \
                and not Path(target).resolve().is_relative_to(site_packages):
            foreign.append(line.strip())
    assert foreign == []


@pytest.fixture(scope="module")
def allocator_env(dist, tmp_path_factory):
    """A fresh virtual environment with the wheel installed offline, whose dependencies (NumPy,
    tqdm, matplotlib) come from this environment's site-packages, placed after its own."""
    home = tmp_path_factory.mktemp("allocator-venv")
    run([sys.executable, "-m", "venv", str(home)])
    python = home / "bin" / "python"
    run([str(python), "-m", "pip", "install", "--quiet", "--no-index", "--no-deps",
         "--disable-pip-version-check", str(dist[0])])
    (site,) = (home / "lib").glob("python3.*/site-packages")
    (site / "dependencies.pth").write_text(sysconfig.get_paths()["purelib"] + "\n")
    return home, site


# Allocates the shipped sample chip through the API, and says where everything came from.
API_CLIENT = """
import json, sys
import KestrineCore as K
import kestrine_allocator as KA
r = KA.allocate(KA.sample_chip(), sweeps=50, window=40, baseline_draws=2, workers=1)
print(json.dumps({"module": K.__file__, "package": KA.__file__,
                  "sample": [str(p) for p in KA.sample_paths()], "ok": r.ok,
                  "losses": [r.losses.single_qubit, r.losses.two_qubit],
                  "couplers": len(r.couplers)}))
"""


def test_installed_command_and_api_allocate_the_shipped_sample_chip(allocator_env, tmp_path):
    home, site = allocator_env
    out = run([str(home / "bin" / "kestrine-allocate"), "--sweeps", "50", "--workers", "1",
               "--baseline-draws", "2", "--window", "40", "--no-progress"], cwd=tmp_path)
    assert f"chip from {site / 'kestrine_allocator' / 'data' / 'sample_qubit_data.json'}" in out
    assert "Worst 5 qubits" in out and "best single-qubit loss known for the sample chip" in out
    written = json.loads((tmp_path / "out" / "allocation.json").read_text(encoding="utf-8"))
    assert len(written["qubits"]) == 72 and len(written["couplers"]) == 126
    assert (tmp_path / "out" / "allocation.png").read_bytes().startswith(b"\x89PNG")

    api = json.loads(run([str(home / "bin" / "python"), "-c", API_CLIENT],
                         cwd=tmp_path).splitlines()[-1])
    assert Path(api["module"]).parent == site
    assert Path(api["package"]).parent == site / "kestrine_allocator"
    assert [Path(p) for p in api["sample"]] == [
        site / "kestrine_allocator" / "data" / name
        for name in ("sample_qubit_data.json", "sample_xtalk_sim.json")]
    assert api["ok"] and api["couplers"] == 126
    # The same seed and budget give the same allocation through the command and the API.
    assert api["losses"] == [written["losses"]["single_qubit"], written["losses"]["two_qubit"]]
