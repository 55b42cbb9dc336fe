"""What a lab hands on from an allocation: its tables as CSV files and pandas DataFrames, and the
record of where a result was made (the provenance)."""
from __future__ import annotations

import csv
import importlib
import importlib.metadata
import io
import math
import os
import platform
from collections.abc import Mapping, Sequence
from datetime import datetime, timezone
from pathlib import Path
from typing import TYPE_CHECKING, Any

from .chip import AllocationError, qindex
from .outputs import make_parent, write_text_atomically

if TYPE_CHECKING:
    from .result import AllocationResult

PACKAGE = "kestrinecore"   # the distribution that installs the allocator and the module
TOOL = "kestrine_allocator"

QUBIT_COLUMNS = ("name", "row", "column", "frequency_MHz", "single_qubit_error",
                 "previous_frequency_MHz")
# The per-coupler terms, as result.TWO_QUBIT_TERMS names them.
TERM_COLUMNS = ("T1", "T2", "pulse_distortion", "xtalk_spectator", "xtalk_parallel")
COUPLER_COLUMNS = ("id", "qubit_a", "qubit_b", "gate_frequency_MHz", "two_qubit_error",
                   *TERM_COLUMNS)
COLLISION_COLUMNS = ("kind", "qubits", "coupler", "detuning_MHz", "detail")
CSV_FILES = ("qubits.csv", "couplers.csv", "collisions.csv")

Cell = str | int | float | None
Row = tuple[Cell, ...]


def qubit_rows(result: AllocationResult) -> list[Row]:
    """One row per qubit of the allocation, in index order (QUBIT_COLUMNS); None where a value
    is not known (no error scored, a qubit that did not move)."""
    previous = {} if result.changed is None else result.changed.previous_qubits
    rows: list[Row] = []
    for name in sorted(result.qubits, key=qindex):
        row, col = divmod(qindex(name), result.shape[1])
        rows.append((name, row, col, result.qubits[name], result.qubit_errors.get(name),
                     previous.get(name)))
    return rows


def coupler_rows(result: AllocationResult) -> list[Row]:
    """One row per coupler between two used qubits, assigned or not, in id order
    (COUPLER_COLUMNS): None for the gate frequency of an unassigned coupler and for what was
    not scored."""
    rows: list[Row] = []
    for k in sorted((*result.couplers, *result.unassigned_couplers)):
        a, b = result.coupler_name(k).split("-")
        terms = result.coupler_terms.get(k, {})
        rows.append((k, a, b, result.couplers.get(k), result.coupler_errors.get(k),
                     *(terms.get(t) for t in TERM_COLUMNS)))
    return rows


def collision_rows(result: AllocationResult) -> list[Row]:
    """One row per near-collision (COLLISION_COLUMNS), the qubits joined by spaces."""
    return [(c.kind, " ".join(c.qubits), c.coupler, c.detuning_mhz, c.detail)
            for c in result.collisions]


def _cell(value: Cell) -> str:
    # repr of a float reads back to the same float; None is an empty cell.
    if value is None:
        return ""
    return repr(value) if isinstance(value, float) else str(value)


def csv_text(columns: Sequence[str], rows: Sequence[Row]) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(columns)
    writer.writerows([_cell(v) for v in row] for row in rows)
    return out.getvalue()


def write_csv(result: AllocationResult,
              directory: str | os.PathLike[str]) -> tuple[Path, Path, Path]:
    """Writes qubits.csv, couplers.csv and collisions.csv into `directory` (made when missing,
    only inside the current working directory), each atomically; returns their paths. Raises
    AllocationError for a directory that cannot be made or written."""
    texts = (csv_text(QUBIT_COLUMNS, qubit_rows(result)),
             csv_text(COUPLER_COLUMNS, coupler_rows(result)),
             csv_text(COLLISION_COLUMNS, collision_rows(result)))
    text = os.fspath(directory)
    if not isinstance(text, str) or not text.strip():
        raise AllocationError("CSV directory: the path is empty")
    base = Path(text).expanduser()
    base = (base if base.is_absolute() else Path.cwd() / base).resolve()
    if base.exists() and not base.is_dir():
        raise AllocationError(f"CSV directory: {base} is a file, not a directory")
    paths = tuple(base / name for name in CSV_FILES)
    make_parent(paths[0], "CSV directory")
    for path, text in zip(paths, texts):
        write_text_atomically(path, text, "CSV file")
    return paths[0], paths[1], paths[2]


def data_frame(columns: Sequence[str], rows: Sequence[Row]) -> Any:
    """The rows as a pandas DataFrame (None as NaN in the number columns). Raises ImportError
    when pandas is not installed (an optional dependency, so typed Any here)."""
    try:
        pandas = importlib.import_module("pandas")
    except ImportError:
        raise ImportError("pandas is not installed (pip install pandas)") from None
    numbers = {c for j, c in enumerate(columns)
               if all(isinstance(r[j], (int, float)) or r[j] is None for r in rows)}
    return pandas.DataFrame([[math.nan if v is None and c in numbers else v
                              for c, v in zip(columns, row)] for row in rows],
                            columns=list(columns))


def package_version() -> str:
    """The installed version of the package ("unknown" when it is run uninstalled)."""
    try:
        return importlib.metadata.version(PACKAGE)
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


def cpu_model() -> str:
    """The processor's model name, from /proc/cpuinfo where there is one."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() == "model name" and value.strip():
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def plain_json(value: Any, where: str = "options", depth: int = 0) -> Any:
    """A copy of `value` as plain JSON (objects with text keys, lists, texts, finite numbers,
    booleans and null; tuples become lists, paths texts). Raises AllocationError naming what
    is not, or nests deeper than 32."""
    if depth > 32:
        raise AllocationError(f"{where}: nests deeper than 32")
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        if not math.isfinite(value):
            raise AllocationError(f"{where}: {value!r} is not a JSON number")
        return value
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if isinstance(value, Mapping):
        out = {}
        for key, item in value.items():
            if not isinstance(key, str):
                raise AllocationError(f"{where}: the key {key!r} is not a text")
            out[key] = plain_json(item, f"{where}.{key}", depth + 1)
        return out
    if isinstance(value, (list, tuple)):
        return [plain_json(item, f"{where}[{j}]", depth + 1) for j, item in enumerate(value)]
    shown = repr(value)
    shown = shown if len(shown) <= 40 else f"a {type(value).__name__}"
    raise AllocationError(f"{where}: {shown} is not plain JSON")


def usable_cores() -> int:
    """The cores this process may run on (a container or a CPU set may allow fewer than the
    machine has)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def make_provenance(options: Mapping[str, Any]) -> dict[str, Any]:
    """Where and how a result was made: this tool and its version, the run's options (as plain
    JSON, see plain_json), the machine (cores and processor), Python's version, the module's
    version when it tells one, and the time (UTC, ISO 8601)."""
    import KestrineCore as K

    module = getattr(K, "__version__", None)
    return {"tool": TOOL, "version": package_version(),
            "options": plain_json(dict(options)),
            "machine": {"cores": usable_cores(), "cpu": cpu_model()},
            "python": platform.python_version(),
            "module": module if isinstance(module, str) else None,
            "created": datetime.now(timezone.utc).isoformat(timespec="seconds")}
