"""Chips: loading the two data files (quietly, or with the module's own progress lines), the
layout of a chip (its used qubits, its couplers, names and grid distances) and the sample chip
that ships with the package."""
from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import sys
import weakref
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING

import KestrineCore as K

if TYPE_CHECKING:
    from .checks import DataReport

PROCESS_CHIP_SHAPE = (12, 6)   # the shape of the module's process-wide chip
SAMPLE_FILES = ("sample_qubit_data.json", "sample_xtalk_sim.json")


class AllocationError(ValueError):
    """An input the allocator cannot work with: the message says what and where."""


class AllocationTypeError(AllocationError, TypeError):
    """An argument of the wrong type: an AllocationError that is also a TypeError, so that it
    is caught as either."""


def sample_paths() -> tuple[Path, Path]:
    """The sample chip's qubit-data and crosstalk-simulation files.

    An installed package carries them in its data/ directory; run from the source tree, the
    package finds them in the repository's data/ directory."""
    here = Path(__file__).resolve().parent
    for directory in (here / "data", here.parents[1] / "data"):
        qubit_data, xtalk_sim = (directory / name for name in SAMPLE_FILES)
        if qubit_data.is_file() and xtalk_sim.is_file():
            return qubit_data, xtalk_sim
    raise AllocationError(f"the sample chip's files ({', '.join(SAMPLE_FILES)}) are neither "
                          f"in {here / 'data'} nor in {here.parents[1] / 'data'}")


def is_sample(qubit_data: str | os.PathLike[str], xtalk_sim: str | os.PathLike[str]) -> bool:
    """True when the two paths are the sample chip's files."""
    try:
        sample = sample_paths()
    except AllocationError:
        return False
    return (Path(qubit_data).resolve(), Path(xtalk_sim).resolve()) == sample


def one_line(exc: BaseException) -> str:
    """An exception's message on one line; for the module's framed messages, the part meant
    for the user (after "Error info:")."""
    text = str(exc)
    if "Error info:" in text:
        text = text.split("Error info:", 1)[1]
    return " ".join(text.split()) or type(exc).__name__


@contextlib.contextmanager
def _stdout_to_devnull() -> Iterator[None]:
    """Silence everything written to file descriptor 1, C stdio included."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        flush_c_stdout()
        os.dup2(saved, 1)
        os.close(saved)


def flush_c_stdout() -> None:
    """Flush C stdio, where the module prints its progress lines, in case the runtime buffers
    them: they keep their place among Python's own output."""
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # no C runtime to reach: nothing to flush
        pass


# The most qubits a grid may have (2000 x 2000; a 100 x 100 chip takes about 400 MB), for a chip
# and for a result file alike.
MAX_GRID_QUBITS = 4_000_000


def parse_shape(shape: object) -> tuple[int, int]:
    """(rows, columns) from a pair of whole numbers or a text such as "12x6". Raises
    AllocationError for anything else, or for a grid without rows or columns or too large."""
    if isinstance(shape, str):
        parts = shape.lower().replace(" ", "").split("x")
        if len(parts) != 2 or not all(p.isdigit() and len(p) < 12 for p in parts):
            raise AllocationError(f"the shape {shape!r} is not ROWSxCOLS (e.g. 12x6)")
        rows, cols = int(parts[0]), int(parts[1])
    elif (isinstance(shape, (tuple, list)) and len(shape) == 2
          and all(isinstance(v, int) and not isinstance(v, bool) for v in shape)):
        rows, cols = shape
    else:
        raise AllocationError(f"the shape must be (rows, columns) or a text such as \"12x6\", "
                              f"got {shape!r}")
    if rows < 1 or cols < 1:
        raise AllocationError(f"the shape {rows} x {cols} has no qubit: rows and columns must be "
                              "1 or more")
    if rows * cols > MAX_GRID_QUBITS:
        raise AllocationError(f"the shape {rows} x {cols} has more than {MAX_GRID_QUBITS} qubits")
    return rows, cols


def check_data_file(path: str | os.PathLike[str], what: str) -> Path:
    """The path of a data file that exists and is a file. Raises FileNotFoundError or
    IsADirectoryError (with the path and what the file is for), TypeError for a path that is
    not a str or os.PathLike."""
    if not isinstance(path, (str, os.PathLike)):
        raise TypeError(f"the {what} path must be a str or os.PathLike, got {type(path).__name__}")
    p = Path(path)
    if p.is_dir():
        raise IsADirectoryError(errno.EISDIR, f"the {what} is a directory, not a file", str(p))
    if not p.is_file():
        raise FileNotFoundError(errno.ENOENT, f"the {what} does not exist", str(p))
    return p


@dataclass(frozen=True)
class DataOrigin:
    """Where a chip loaded by load_chip came from: its two files and what their check found."""

    qubit_data: Path
    xtalk_sim: Path
    report: DataReport

    @property
    def record(self) -> dict[str, str]:
        """The files as a result records them: absolute paths and SHA-256 fingerprints."""
        return {"qubit_data": str(self.qubit_data), "xtalk_sim": str(self.xtalk_sim),
                "qubit_data_sha256": self.report.qubit_data_sha256,
                "xtalk_sim_sha256": self.report.xtalk_sim_sha256}


# The files each chip that load_chip loaded came from (a chip forgotten, its entry goes too).
_ORIGINS: weakref.WeakKeyDictionary[K.ChipError, DataOrigin] = weakref.WeakKeyDictionary()


def data_origin(chip: K.ChipError) -> DataOrigin | None:
    """The files load_chip loaded this chip from (None for a chip loaded otherwise)."""
    return _ORIGINS.get(chip)


def inspect_files(qubit_data: str | os.PathLike[str], xtalk_sim: str | os.PathLike[str],
                  shape: tuple[int, int]) -> DataOrigin:
    """The two files checked against the grid before anything is loaded: both must exist, and
    the qubit-data file may name no qubit outside the grid (AllocationError naming them).
    Returns them with the check's report (warnings and fingerprints)."""
    from .checks import check_names, inspect_data

    paths = (check_data_file(qubit_data, "qubit-data file").resolve(),
             check_data_file(xtalk_sim, "crosstalk-simulation file").resolve())
    report = inspect_data(paths[0], paths[1], shape)
    check_names(report)
    return DataOrigin(paths[0], paths[1], report)


def load_chip(qubit_data: str | os.PathLike[str], xtalk_sim: str | os.PathLike[str],
              shape: tuple[int, int] | str = PROCESS_CHIP_SHAPE, *, quiet: bool = True,
              process_chip: bool = False) -> K.ChipError:
    """A ChipError of the given shape ((rows, columns) or a text such as "12x6") loaded from the
    two files.

    quiet silences the module's progress lines ("qubit_data loaded", one line per qubit missing
    from the file, ...); otherwise they appear on standard output in their place. With
    process_chip (only for the module's own 12 x 6 shape) the module's process-wide chip is
    loaded instead, so that the module's losses can report on it.

    The files are checked first: FileNotFoundError for a missing one, IsADirectoryError for a
    directory, AllocationError for a qubit-data file that names qubits outside the grid, and
    AllocationError with the module's message for a file the module cannot read. What the check
    warns of (a file covering part of the grid, crosstalk that says the shape is transposed)
    reaches the result of allocate."""
    rows, cols = parse_shape(shape)
    if process_chip and (rows, cols) != PROCESS_CHIP_SHAPE:
        raise AllocationError(f"the process-wide chip is {PROCESS_CHIP_SHAPE[0]} x "
                              f"{PROCESS_CHIP_SHAPE[1]}, not {rows} x {cols}")
    origin = inspect_files(qubit_data, xtalk_sim, (rows, cols))
    chip = K.Kestrine.get_chip() if process_chip else K.ChipError(rows, cols)
    paths = str(origin.qubit_data), str(origin.xtalk_sim)
    try:
        if quiet:
            with _stdout_to_devnull():
                chip.load_file(*paths)
        else:
            sys.stdout.flush()
            try:
                chip.load_file(*paths)
            finally:
                flush_c_stdout()
    except (ValueError, RuntimeError) as exc:
        _ORIGINS.pop(chip, None)
        raise AllocationError(f"cannot load the chip: {one_line(exc)}") from None
    _ORIGINS[chip] = origin
    return chip


def sample_chip(*, quiet: bool = True) -> K.ChipError:
    """A new 12 x 6 chip holding the sample chip that ships with the package."""
    return load_chip(*sample_paths(), quiet=quiet)


def name_list(names: Iterable[object], most: int = 12) -> str:
    """Names joined by commas, the list cut short with a count after `most` of them."""
    items = [str(n) for n in names]
    more = f" and {len(items) - most} more" if len(items) > most else ""
    return ", ".join(items[:most]) + more


def qname(i: int) -> str:
    """The data files' name of qubit index i: q1 is index 0."""
    return f"q{i + 1}"


def qindex(name: str) -> int:
    """The qubit index named by "q<n>" (n from 1). Raises AllocationError for another name."""
    digits = name[1:] if name[:1] == "q" else ""
    if not digits.isdigit() or int(digits) < 1:
        raise AllocationError(f"{name!r} is not a qubit name such as q1 or q12")
    return int(digits) - 1


def coupler_pairs(shape: tuple[int, int]) -> tuple[tuple[int, int], ...]:
    """The two qubit indices of every coupler of a rows x cols grid, by coupler id: row by row,
    the couplers to the right neighbours, then those to the neighbours below (the module's
    numbering, so that a result can be read without its chip)."""
    rows, cols = shape
    pairs: list[tuple[int, int]] = []
    for r in range(rows):
        pairs += [(r * cols + c, r * cols + c + 1) for c in range(cols - 1)]
        if r < rows - 1:
            pairs += [(r * cols + c, (r + 1) * cols + c) for c in range(cols)]
    return tuple(pairs)


@dataclass(frozen=True)
class Layout:
    """Where everything is on a chip: the used qubits and the couplers."""

    shape: tuple[int, int]
    used: tuple[int, ...]                     # indices of the used qubits, in index order
    pairs: tuple[tuple[int, int], ...]        # qubit indices of each coupler, by coupler id

    @classmethod
    def of(cls, chip: K.ChipError) -> Layout:
        """The layout of a loaded chip: its shape, its used qubits and its couplers' qubit pairs."""
        shape = (chip.H, chip.W)
        return cls(shape, tuple(i for i, q in enumerate(chip.qubits) if q.used),
                   coupler_pairs(shape))

    @property
    def n_qubits(self) -> int:
        """Positions on the grid, used or not."""
        return self.shape[0] * self.shape[1]

    @property
    def active(self) -> tuple[int, ...]:
        """The couplers between two used qubits: those a gate frequency can be given."""
        used = set(self.used)
        return tuple(k for k, (a, b) in enumerate(self.pairs) if a in used and b in used)

    def position(self, i: int) -> tuple[int, int]:
        """(row, column) of qubit index i."""
        return divmod(i, self.shape[1])

    def within(self, centres: Iterable[int], radius: int) -> tuple[int, ...]:
        """The used qubits at most radius grid steps (Manhattan distance) from any centre."""
        spots = [self.position(i) for i in centres]
        return tuple(i for i in self.used
                     if any(abs(r - rc) + abs(c - cc) <= radius
                            for (r, c) in [self.position(i)] for rc, cc in spots))

    def describe(self) -> str:
        """"72 of 72 qubits used, 126 couplers"."""
        return f"{len(self.used)} of {self.n_qubits} qubits used, {len(self.pairs)} couplers"
