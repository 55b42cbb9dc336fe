"""Chips: loading the two data files (quietly, or with the module's own progress lines), the
layout of a chip (its used qubits, its couplers, names and grid distances) and the sample chip
that ships with the package."""
from __future__ import annotations

import contextlib
import ctypes
import os
import sys
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from pathlib import Path

import KestrineCore as K

PROCESS_CHIP_SHAPE = (12, 6)   # the shape of the module's process-wide chip
SAMPLE_FILES = ("sample_qubit_data.json", "sample_xtalk_sim.json")


class AllocationError(ValueError):
    """An input the allocator cannot work with: the message says what and where."""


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


def load_chip(qubit_data: str | os.PathLike[str], xtalk_sim: str | os.PathLike[str],
              shape: tuple[int, int] = PROCESS_CHIP_SHAPE, *, quiet: bool = True,
              process_chip: bool = False) -> K.ChipError:
    """A ChipError of the given (rows, columns) loaded from the two files.

    quiet silences the module's progress lines ("qubit_data loaded", one line per qubit missing
    from the file, ...); otherwise they appear on standard output in their place. With
    process_chip (only for the module's own 12 x 6 shape) the module's process-wide chip is
    loaded instead, so that the module's losses can report on it. Raises what the module raises
    for a file it cannot read (ValueError or RuntimeError)."""
    rows, cols = shape
    if process_chip and shape != PROCESS_CHIP_SHAPE:
        raise AllocationError(f"the process-wide chip is {PROCESS_CHIP_SHAPE[0]} x "
                              f"{PROCESS_CHIP_SHAPE[1]}, not {rows} x {cols}")
    chip = K.Kestrine.get_chip() if process_chip else K.ChipError(rows, cols)
    paths = str(Path(qubit_data)), str(Path(xtalk_sim))
    if quiet:
        with _stdout_to_devnull():
            chip.load_file(*paths)
    else:
        sys.stdout.flush()
        try:
            chip.load_file(*paths)
        finally:
            flush_c_stdout()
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
        shape = (chip.H, chip.W)
        return cls(shape, tuple(i for i, q in enumerate(chip.qubits) if q.used),
                   coupler_pairs(shape))

    @property
    def n_qubits(self) -> int:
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
        return f"{len(self.used)} of {self.n_qubits} qubits used, {len(self.pairs)} couplers"
