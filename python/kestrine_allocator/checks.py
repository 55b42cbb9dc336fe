"""Checks that a chip's two data files fit the grid they are loaded onto, and their fingerprints.

The module's loader takes a qubit-data file onto a grid of any shape without a word: qubits
beyond the grid are dropped, qubits the file lacks are marked unused, and a file loaded onto a
transposed grid gets every neighbour wrong. inspect_data reads the qubit-data file once, without
building its values, and reports what the grid gets from it: the names outside the grid (an
error, raised by check_names before loading), a file that covers part of the grid, and crosstalk
whose strongest partners are not grid neighbours (warnings for the user), with SHA-256
fingerprints of both files."""
from __future__ import annotations

import hashlib
import heapq
import json
import os
import re
import threading
from collections import OrderedDict
from collections.abc import Sequence
from dataclasses import dataclass
from typing import cast

from .chip import AllocationError, check_data_file, name_list, qname

# A qubit fits the grid when, of its strongest crosstalk partners (as many as it has grid
# neighbours, within one row and one column), at least FIT_SHARE are grid neighbours. On the
# generator's chips (16 to 10,000 qubits, seeds 1 to 20, none to 30 % of the qubits missing)
# at least 0.76 of the qubits fit the right shape, at most 0.06 the transposed one and at most
# 0.35 any other shape of as many qubits; one column more or fewer, at most 0.52.
FIT_SHARE = 0.75
FIT_THRESHOLD = 0.55
# On 12 qubits the right shape fits from 0.5 and others up to 0.63: too few to tell.
MIN_COUNTED = 16
# Coefficients below this are no crosstalk to the models, so no evidence of a partner either.
MIN_COEF = 0.001
# Qubits whose crosstalk rows are read, evenly spread over the grid: a large chip costs a
# sample instead of every row, and the fraction is known to about 0.05 (on a 32 x 32 chip,
# 0.953 of 128 qubits fit against 0.968 of all 1,024).
SAMPLE = 128
# Fewer named qubits than this share of the grid means the shape rather than a few dead qubits.
COVERAGE = 0.75
CACHE_SIZE = 8
MAX_DEPTH = 1000                 # a qubit-data file nests 4 deep

_QUBIT = re.compile(r"q([1-9][0-9]*)")
_QUBITS = re.compile(r"|q[1-9][0-9]*(?:\0q[1-9][0-9]*)*")      # names joined by NUL
# A string (escapes blanked out beforehand) and, for a member name, the colon after it.
_STRING = re.compile(rb'"([^"]*)"(\s*:)?')
_ESCAPE = re.compile(rb"\\.", re.DOTALL)
_SPACE = re.compile(rb"[ \t\n\r]*")
# The member name of the crosstalk object, right before it opens.
_XTALK_BEFORE = re.compile(rb'"xy_crosstalk_coef"\s*:\s*\Z')
_BRACKETS = b"{}[]"              # openers at even slots, each closer after its opener


@dataclass(frozen=True)
class DataReport:
    """What a qubit-data file gives a grid of the given shape, and the fingerprints of the two
    files it was made from."""

    shape: tuple[int, int]
    named: int                  # qubits the qubit-data file names inside the grid
    outside: tuple[str, ...]    # qubit names (q<n>) beyond the grid; other members are ignored
    warnings: tuple[str, ...]   # what the user must be told, each one sentence
    qubit_data_sha256: str      # hex digest of the file's bytes
    xtalk_sim_sha256: str


def file_sha256(path: str | os.PathLike[str]) -> str:
    """The hex SHA-256 digest of a file's bytes, read in blocks. Raises FileNotFoundError or
    IsADirectoryError for a path that is not a file."""
    with open(check_data_file(path, "data file"), "rb") as fh:
        return hashlib.file_digest(fh, "sha256").hexdigest()


_CACHE: OrderedDict[tuple[object, ...], DataReport] = OrderedDict()
_CACHE_LOCK = threading.Lock()


def inspect_data(qubit_data: str | os.PathLike[str], xtalk_sim: str | os.PathLike[str],
                 shape: tuple[int, int]) -> DataReport:
    """The report on the two files for a grid of shape (rows, columns).

    The qubit-data file is read whole once and fingerprinted from the bytes scanned; the
    crosstalk of at most SAMPLE qubits is parsed. The last few reports are kept, by shape and
    each file's path, size, times and inode, so that asking twice reads once.

    Raises FileNotFoundError or IsADirectoryError for a path that is not a file, AllocationError
    for a shape without rows or columns and for a qubit-data file that is not one JSON object
    (empty, another value, brackets that do not match, more after it). What the scan does not
    follow (a malformed number, a qubit entry that is not an object) is left to the loader."""
    rows, cols = shape
    if rows < 1 or cols < 1:
        raise AllocationError(f"a grid needs rows and columns, not {rows} x {cols}")
    paths = (check_data_file(qubit_data, "qubit-data file").resolve(),
             check_data_file(xtalk_sim, "crosstalk-simulation file").resolve())
    key: tuple[object, ...] = (rows, cols)
    for p in paths:
        st = p.stat()
        key += (str(p), st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino)
    with _CACHE_LOCK:
        if key in _CACHE:
            _CACHE.move_to_end(key)
            return _CACHE[key]
    data = paths[0].read_bytes()
    report = _report(data, (rows, cols), hashlib.sha256(data).hexdigest(),
                     file_sha256(paths[1]), str(paths[0]))
    with _CACHE_LOCK:
        _CACHE[key] = report
        while len(_CACHE) > CACHE_SIZE:
            _CACHE.popitem(last=False)
    return report


def check_names(report: DataReport) -> None:
    """Raises AllocationError naming the qubits of the file that are not on the report's grid."""
    if report.outside:
        rows, cols = report.shape
        names = report.outside
        raise AllocationError(
            f"the qubit-data file names {len(report.outside)} qubit"
            f"{'s' if len(report.outside) != 1 else ''} outside the {rows} x {cols} grid of "
            f"q1..{qname(rows * cols - 1)}: {name_list(names)}; is the shape right?")


def _index(name: str) -> int | None:
    """The qubit index that a name such as q12 gives (the loader's spelling: no leading
    zeros), None for another name."""
    match = _QUBIT.fullmatch(name)
    return int(match.group(1)) - 1 if match else None


def _report(data: bytes, shape: tuple[int, int], qubit_sha: str, xtalk_sha: str,
            where: str) -> DataReport:
    rows, cols = shape
    n_qubits = rows * cols
    members, spans = _scan(data, where)
    # Members that are not qubit names (q<n>) are no qubits: the loader ignores them.
    named = {name: i for name in members for i in [_index(name)] if i is not None}
    outside = tuple(name for name, i in named.items() if i >= n_qubits)
    indices = {name: i if i < n_qubits else None for name, i in named.items()}
    on_grid = sorted(i for i in indices.values() if i is not None)
    warnings = [w for w in (_coverage(on_grid, shape),
                            _fit(data, spans, indices, shape)) if w]
    return DataReport(shape, len(on_grid), outside, tuple(warnings), qubit_sha, xtalk_sha)


def _coverage(on_grid: list[int], shape: tuple[int, int]) -> str | None:
    """The warning when the file covers too little of the grid: a quarter of its qubits missing,
    or its whole last row, is a file for a smaller chip. A few qubits missing here and there is
    a chip from the lab, which the loader reports itself (one line per qubit)."""
    rows, cols = shape
    n_qubits = rows * cols
    last_row_empty = not on_grid or on_grid[-1] < n_qubits - cols
    if len(on_grid) >= COVERAGE * n_qubits and not last_row_empty:
        return None
    return (f"the qubit-data file names {len(on_grid)} of the {n_qubits} qubits of this "
            f"{rows} x {cols} grid: is the shape right?")


def _fit(data: bytes, spans: dict[str, tuple[int, int]], indices: dict[str, int | None],
         shape: tuple[int, int]) -> str | None:
    """The warning when too few qubits' strongest crosstalk partners are their grid neighbours
    (asking whether the shape is transposed when they are on the transposed grid)."""
    rows, cols = shape
    flipped = (cols, rows)
    counts, sampled = _fit_counts(data, spans, indices, (shape, flipped))
    counted, fitting = counts[0]
    if counted < MIN_COUNTED or fitting >= FIT_THRESHOLD * counted:
        return None
    question = ("is the shape transposed?" if counts[1][1] >= FIT_THRESHOLD * counts[1][0]
                else "is the shape right?")
    of = f"{counted} sampled" if sampled else str(counted)
    return (f"the strongest crosstalk partners of {counted - fitting} of {of} qubits are not "
            f"their grid neighbours on a {rows} x {cols} grid: {question}")


def _fit_counts(data: bytes, spans: dict[str, tuple[int, int]],
                indices: dict[str, int | None],
                shapes: Sequence[tuple[int, int]]) -> tuple[list[tuple[int, int]], bool]:
    """For each shape (all of as many qubits), (qubits with crosstalk read, how many of them fit
    a grid of that shape), and whether the qubits read are a sample of more. The crosstalk rows
    of at most SAMPLE qubits on the grid are read (indices from the member names, spans of
    their crosstalk objects in data), evenly spread over the qubit indices."""
    rowed = sorted((i, spans[name]) for name, i in indices.items()
                   if i is not None and name in spans)
    sample = SAMPLE
    step = max(1.0, len(rowed) / sample)
    counts = [[0, 0] for _ in shapes]
    for k in range(min(len(rowed), sample)):
        i, (start, end) = rowed[int(k * step)]
        row = _crosstalk_row(data[start:end], i)
        for count, shape in zip(counts, shapes):
            fits = None if row is None else _fits(row, i, shape)
            if fits is not None:
                count[0] += 1
                count[1] += fits
    return [(counted, fitting) for counted, fitting in counts], len(rowed) > sample


def _crosstalk_row(row: bytes, own: int) -> dict[str, float] | None:
    """The coefficients of a qubit's crosstalk object that the loader takes (numbers, for the
    other qubits' names), None for an object it will refuse."""
    try:
        coefs: dict[str, object] = json.loads(row)
    except ValueError:
        return None
    coefs.pop(qname(own), None)
    if not _QUBITS.fullmatch("\0".join(coefs)):         # names the loader ignores
        coefs = {k: v for k, v in coefs.items() if _index(k) is not None}
    if not set(map(type, coefs.values())) <= {float, int}:      # bools are not numbers
        coefs = {k: v for k, v in coefs.items() if type(v) in (float, int)}
    return cast(dict[str, float], coefs)


def _fits(row: dict[str, float], own: int, shape: tuple[int, int]) -> bool | None:
    """Whether qubit own fits a grid of that shape by its crosstalk row: of its strongest
    partners, as many as it has grid neighbours (and any tied with the last), at least
    FIT_SHARE are grid neighbours. None for a row without a coefficient from MIN_COEF."""
    rows, cols = shape
    r, c = divmod(own, cols)
    near = [qname(i * cols + j) for i in range(max(r - 1, 0), min(r + 2, rows))
            for j in range(max(c - 1, 0), min(c + 2, cols)) if (i, j) != (r, c)]
    top = [v for v in heapq.nlargest(len(near), row.values()) if v >= MIN_COEF]
    if not top:
        return None
    strong = sum(row.get(name, 0.0) >= top[-1] for name in near)
    return strong >= FIT_SHARE * len(top)


def _scan(data: bytes, where: str) -> tuple[list[str], dict[str, tuple[int, int]]]:
    """The member names of a JSON object (in order, each once) and, for each member that is an
    object holding an xy_crosstalk_coef object, where that object lies in data (the first of
    either, where a name is given twice).

    No value is built: the scan jumps from bracket to bracket with bytes.find, and tells the
    brackets inside strings from the others by the parity of the quotes between them (escapes
    blanked out first, keeping every offset). Raises AllocationError for a document that is
    not one object."""
    text = _ESCAPE.sub(b"__", data) if b"\\" in data else data
    size = len(text)
    top = _after_space(text, 0)
    if top == size or text[top] != ord("{"):
        raise AllocationError(f"the qubit-data file {where} is not a JSON object of qubits")
    members: dict[str, None] = {}
    spans: dict[str, tuple[int, int]] = {}
    find, count, wrap = text.find, text.count, size + 1
    ahead = [find(c, top + 1) % wrap for c in _BRACKETS]     # the next of each bracket
    stack = [_BRACKETS[0]]
    seg = pos = top + 1          # seg: after the last bracket outside strings
    quoted = False
    fresh = False                # the top object's member being scanned is the first of its name
    member = ""
    xtalk = -1                   # where that member's crosstalk object opened
    while stack:
        b = min(ahead)
        if b == size:
            raise AllocationError(f"the qubit-data file {where} ends inside its object")
        c = text[b]
        slot = _BRACKETS.index(c)
        ahead[slot] = find(c, b + 1) % wrap
        if count(b'"', pos, b) & 1:
            quoted = not quoted
        pos = b + 1
        if quoted:
            continue
        depth = len(stack)
        if depth == 1:
            fresh = False
            for m in _STRING.finditer(text, seg, b):
                if m.group(2):
                    member = _decode(data[m.start(1):m.end(1)])
                    fresh = member not in members
                    members.setdefault(member)
        elif depth == 2 and slot == 0 and fresh:
            key = _XTALK_BEFORE.search(text, seg, b)
            if key and not count(b'"', seg, key.start()) & 1:
                xtalk = b
        seg = pos
        if slot & 1 == 0:
            close = ahead[slot + 1]
            if (close < ahead[slot] and close < ahead[2 - slot] and close < ahead[3 - slot]
                    and not count(b'"', pos, close) & 1):
                # Nothing nests inside (the arrays of numbers, the crosstalk object): step over.
                ahead[slot + 1] = find(text[close], close + 1) % wrap
                seg = pos = close + 1
                if xtalk == b:
                    spans[member] = (xtalk, pos)
                    xtalk, fresh = -1, False
                continue
            stack.append(c)
            if depth == MAX_DEPTH:
                raise AllocationError(f"the qubit-data file {where} nests deeper than "
                                      f"{MAX_DEPTH} levels")
        elif stack.pop() != _BRACKETS[slot - 1]:
            raise AllocationError(f"the qubit-data file {where} is not valid JSON: the bracket "
                                  f"at byte {b} does not match the one it closes")
        elif depth == 3 and xtalk >= 0:
            spans[member] = (xtalk, pos)
            xtalk, fresh = -1, False
    if _after_space(text, pos) != size:
        raise AllocationError(f"the qubit-data file {where} goes on after its object")
    return list(members), spans


def _after_space(text: bytes, pos: int) -> int:
    match = _SPACE.match(text, pos)
    return match.end() if match else pos


def _decode(raw: bytes) -> str:
    """A JSON string's text from its bytes between the quotes."""
    try:
        return str(json.loads(b'"' + raw + b'"')) if b"\\" in raw else raw.decode()
    except ValueError:                     # a broken escape or bytes that are not UTF-8
        return raw.decode(errors="replace")
