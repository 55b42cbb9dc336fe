import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def test_stub_matches_built_module(tmp_path):
    pytest.importorskip("mypy")
    # Run outside the repository so that mypy checks the installed stub against the installed module.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "KestrineCore",
         "--allowlist", str(ROOT / "stubs" / "stubtest-allowlist.txt")],
        cwd=tmp_path, capture_output=True, text=True,
        env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / ".mypy_cache")},
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_client_checks_clean(tmp_path):
    pytest.importorskip("mypy")
    client = tmp_path / "client.py"
    client.write_text(
        "import KestrineCore as K\n"
        "chip: K.ChipError = K.Kestrine.get_chip()\n"
        "total, state = K.single_err_model(chip, [], True)\n"
        "errors: list[float] = state.qubit_err_list\n"
        "loss: float = K.loss_two_qubit([0.0] * 126)\n"
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", str(client)],
        cwd=tmp_path, capture_output=True, text=True,
        env={**os.environ, "MYPY_CACHE_DIR": str(tmp_path / ".mypy_cache")},
    )
    assert result.returncode == 0, result.stdout + result.stderr
