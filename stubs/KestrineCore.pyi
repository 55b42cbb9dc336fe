"""[Module KestrineCore]"""

from typing import Any, Dict, List, NoReturn, Sequence, SupportsIndex, Tuple

import numpy as np
import numpy.typing as npt

class ChipQubit:
    """A qubit record of a chip, seen as a live view into the chip."""

    @property
    def used(self) -> bool:
        """Whether the qubit-data document of the last load has an entry for this qubit (False
        before any load); only used qubits take part in the models.
        """
    @property
    def x(self) -> int:
        """Row of the qubit on the grid, written by a load (0 before one)."""
    @property
    def y(self) -> int:
        """Column of the qubit on the grid, written by a load (0 before one)."""
    @property
    def frequency(self) -> float:
        """Idle frequency in MHz; a negative value (assembly writes -1.0) marks it unassigned and
        leaves the qubit out of the models. 0.0 before the first assembly.
        """
    @property
    def t_sq(self) -> float:
        """Single-qubit gate time: 20.0 once node assembly has assembled the used qubit, 0.0 before.
        No model reads it.
        """
    @property
    def anharm(self) -> float:
        """Anharmonicity in MHz (negative), as the data file gives it rounded to the nearest integer
        (halves away from zero); its entry in alpha_list selects the qubit's slice of error_arr.
        """
    @property
    def allow_freq(self) -> List[float]:
        """Allowed idle frequencies in MHz: in file order (descending) after a load, ascending once
        node assembly has run.
        """
    @property
    def allow_freq_int(self) -> List[int]:
        """allow_freq truncated toward zero to whole MHz, written by node assembly: a frequency
        counts as allowed when it rounds to one of these.
        """
    @property
    def ac_spectrum(self) -> Any:
        """Always raises TypeError: the spectrum record has no Python class."""
    @property
    def t1_freq(self) -> List[float]:
        """Frequency axis of the qubit's T1 table in MHz, as the data file lists it."""
    @property
    def t1_t1(self) -> List[float]:
        """T1 in microseconds at each frequency of t1_freq."""
    @property
    def xy_crosstalk(self) -> List[float]:
        """The qubit's XY-crosstalk coefficients as one dense row by the other qubit's index
        (max(72, H·W) entries after a load, none before; 0.0 where the data names none), built anew
        on each read.
        """
    @property
    def model(self) -> Any:
        """Always raises TypeError: the error-model record has no Python class."""
    def assign_frequency(self, value: float, /) -> None:
        """Sets the idle frequency to value (MHz), unchecked; the chip sees it at once."""
    def assign_frequency_on_range(self, position: float, /) -> None:
        """Sets the frequency to allow_freq[round((n - 1) * position)] of the qubit's n allowed
        frequencies (0 picks the first entry, 1 the last). Raises ValueError, with the frequency
        unchanged, when that index is outside the list (also for NaN or an empty list).
        """
    def __repr__(self) -> str:
        """Name, position, use and frequency: <KestrineCore.ChipQubit q14 at (2, 1), ...>."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: only a whole chip can be pickled."""

class ChipCoupler:
    """A coupler record (no operation hands one to Python)."""

    @property
    def used(self) -> bool:
        """Whether both of its qubits were used when the coupler was last assembled."""
    @property
    def qubit1(self) -> int:
        """Index of its lower-numbered qubit, written when a used coupler is assembled."""
    @property
    def qubit2(self) -> int:
        """Index of its higher-numbered qubit, written when a used coupler is assembled."""
    @property
    def coupler_id(self) -> int:
        """The coupler's id (its index among the chip's couplers), written when a used coupler is
        assembled.
        """
    @property
    def neighbor_couplers(self) -> List[int]:
        """Ids of the used couplers one grid step away that share no qubit with it, ascending: the
        gates its parallel-gate crosstalk counts. Written by assemble_couplers.
        """
    @property
    def t_twoq(self) -> float:
        """Two-qubit gate time: 40.0 once a used coupler is assembled, read by the T1 and T2 terms.
        """
    @property
    def frequency(self) -> float:
        """Gate frequency in MHz; a negative value (assembly writes -1.0) leaves the coupler out of
        the two-qubit model.
        """
    @property
    def model(self) -> Any:
        """Always raises TypeError: the error-model record has no Python class."""
    def assign_frequency(self, value: float, /) -> None:
        """Sets the gate frequency to value (MHz), unchecked."""
    def __repr__(self) -> str:
        """Id, qubits, use and frequency: <KestrineCore.ChipCoupler 3 between q1 and q5, ...>."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: only a whole chip can be pickled."""

class ChipError:
    """The chip graph: H x W qubits, a coupler between every pair of grid neighbours."""

    def __init__(self, H: int, W: int, /) -> None:
        """An H x W chip with nothing loaded: every qubit unused. Raises ValueError when H or W is
        below 1, or when the chip has more qubits or couplers than 32-bit indices can number.
        """
    @property
    def H(self) -> int:
        """Number of rows of the grid."""
    @property
    def W(self) -> int:
        """Number of columns of the grid."""
    @property
    def qubits(self) -> List[ChipQubit]:
        """The H·W qubit records in index order (row * W + col), each a live view into the chip; the
        list itself is new on every read.
        """
    @property
    def n_available_qubits(self) -> int:
        """Number of used qubits that node assembly has counted since the last load: the number of
        frequencies loss_single_qubit takes (0 before a load).
        """
    @property
    def xy_crosstalk(self) -> List[List[float]]:
        """The interface's chip-wide crosstalk matrix. No load writes it, so it is empty: each
        qubit's row is ChipQubit.xy_crosstalk.
        """
    @property
    def error_arr(self) -> List[List[List[float]]]:
        """Simulated XY-crosstalk error from the simulation file, indexed
        error_arr[alpha][mu][detune] along alpha_list, mu_list and detune_list.
        """
    @property
    def alpha_list(self) -> List[float]:
        """Anharmonicity axis of the crosstalk simulation in MHz: a qubit uses the slice of
        error_arr whose entry equals its rounded anharmonicity.
        """
    @property
    def mu_list(self) -> List[float]:
        """Crosstalk-coefficient axis of the simulation (no unit), ascending."""
    @property
    def detune_list(self) -> List[float]:
        """Detuning axis of the simulation in MHz (the other qubit's frequency minus the qubit's
        own), ascending.
        """
    def qubit_name_idx(self, row: int, col: int, /) -> int:
        """The n of the qubit's name q{n} in the data file: row * W + col + 1. No range check."""
    def qubit_idx(self, row: int, col: int, /) -> int:
        """Index of the qubit at (row, col): row * W + col. No range check."""
    def qubit_idx_to_pos(self, idx: int, /) -> Tuple[int, int]:
        """Position (row, col) of qubit index idx: (idx // W, idx % W) for an index from 0. No range
        check.
        """
    def check_available_qubit_pos(self, row: int, col: int, /) -> bool:
        """Whether (row, col) lies on the H x W grid, whether or not that qubit is used."""
    def get_neighbors(self, row: int, col: int, /) -> List[Tuple[int, int]]:
        """The positions (row, col - 1), (row, col + 1), (row - 1, col), (row + 1, col) that lie on
        the grid, in that order: the nearest neighbours, used or not.
        """
    def get_neighbors_distance_sqrt2(self, row: int, col: int, /) -> List[Tuple[int, int]]:
        """The positions (row - 1, col - 1), (row - 1, col + 1), (row + 1, col - 1), (row + 1, col +
        1) that lie on the grid, in that order: the diagonal neighbours, used or not.
        """
    def get_neighbors_distance_2(self, row: int, col: int, /) -> List[Tuple[int, int]]:
        """The positions (row - 2, col), (row + 2, col), (row, col - 2), (row, col + 2) that lie on
        the grid, in that order: the neighbours two steps away in a line, used or not.
        """
    def get_distance(self, idx_a: int, idx_b: int, /) -> int:
        """Manhattan distance on the grid between qubit indices idx_a and idx_b. No range check."""
    def load_file(self, qubit_data_path: str, xtalk_sim_path: str, /) -> None:
        """Reads the qubit-data and crosstalk-simulation JSON files, then runs assemble_nodes and
        assemble_couplers: every qubit and coupler frequency is then -1.0, and evaluators made from
        the chip before no longer serve. Prints progress lines on standard output: 'qubit_data
        loaded', 'xy_crosstalk loaded', 'xy_crosstalk_sim loaded', and 'q{n} not found, skipped.'
        for each qubit the data lacks. Raises ValueError for a file that cannot be opened or parsed,
        and RuntimeError for a missing or malformed key or an anharmonicity that alpha_list lacks;
        what was read before the error stays.
        """
    def _read_file_to_json(self, path: str, document: Any, /) -> None:
        """Internal step of load_file: no Python value converts to its document argument."""
    def _load_qubit_data(self, document: Any, /) -> None:
        """Internal step of load_file: no Python value converts to its document argument."""
    def _load_xy_crosstalk_sim_data(self, document: Any, /) -> None:
        """Internal step of load_file: no Python value converts to its document argument."""
    def assemble_nodes(self) -> None:
        """Node assembly, run by load_file: checks first that alpha_list has every used qubit's
        anharmonicity (RuntimeError otherwise, nothing changed), then runs _assemble_node at every
        position. Run again, it changes nothing but setting every qubit frequency to -1.0, and
        evaluators made from the chip before no longer serve.
        """
    def _assemble_node(self, row: int, col: int, /) -> None:
        """Assembles the qubit at (row, col): sets its frequency to -1.0 and, for a used qubit, its
        gate time, ascending allowed frequencies, allow_freq_int and crosstalk table, then recounts
        n_available_qubits. Raises ValueError for a position outside the grid and RuntimeError for
        an anharmonicity that alpha_list lacks.
        """
    def from_qubits_to_coupler_idx(self, idx_a: int, idx_b: int, /) -> int:
        """Id of the coupler between qubit indices idx_a and idx_b (either order), or -1 when they
        are not grid neighbours. Raises ValueError for an index outside the chip.
        """
    def from_coupler_idx_to_qubits(self, coupler_idx: int, /) -> Tuple[int, int]:
        """The two qubit indices of coupler coupler_idx, the lower first. Raises ValueError for an
        id outside the chip's couplers.
        """
    def check_available_coupler_pos(self, direction: int, prow: int, col: int, /) -> bool:
        """Whether (direction, prow, col) names a coupler of the grid: direction 0 a horizontal one,
        with prow = 2 * row and col from 0 to W - 2; direction 1 a vertical one, with prow = 2 * row
        + 1 for any row but the last and col from 0 to W - 1.
        """
    def coupler_pos_to_coupler_id(self, direction: int, prow: int, col: int, /) -> int:
        """Id of the coupler at (direction, prow, col), the position check_available_coupler_pos
        accepts. Raises RuntimeError for a position that names no coupler.
        """
    def get_neighbor_couplers(self, coupler_idx: int, /) -> List[int]:
        """Ids of the used couplers one grid step away from coupler coupler_idx that share no qubit
        with it, ascending, from the couplers' present used flags. Raises ValueError for an id
        outside the chip's couplers.
        """
    def assemble_couplers(self) -> None:
        """Coupler assembly, run by load_file: runs _assemble_coupler for every id, then writes
        every coupler's neighbor_couplers. Run again, it changes nothing but setting every coupler
        frequency to -1.0, and evaluators made from the chip before no longer serve.
        """
    def _assemble_coupler(self, coupler_idx: int, /) -> None:
        """Assembles coupler coupler_idx: sets its frequency to -1.0 and marks it used when both its
        qubits are; a used one gets its qubits, id, position, gate time and its qubits' T1 curves.
        Leaves the neighbour lists as they are. Raises ValueError for an id outside the chip's
        couplers.
        """
    def initialize_all_qubits(self) -> None:
        """Sets every qubit's frequency to -1.0 (unassigned)."""
    def list_all_unallocated_qubits(self) -> List[Tuple[int, int]]:
        """Positions (row, col) of every qubit, used or not, whose frequency is negative, in index
        order.
        """
    def list_all_allocated_qubits(self) -> List[Tuple[int, int]]:
        """Positions (row, col) of every qubit whose frequency is 0 or above, in index order."""
    def assign_qubit_frequencies(self, values: List[float], /) -> None:
        """Writes values (MHz) to the used qubits, one each in index order; values beyond them are
        ignored and unused qubits keep theirs. Raises RuntimeError, changing nothing, for fewer
        values than used qubits.
        """
    def assign_qubit_frequencies_full(self, values: List[float], /) -> None:
        """Writes one frequency (MHz) to every qubit, used or not, in index order. Raises
        RuntimeError, changing nothing, unless there are exactly H·W values.
        """
    def assign_qubit_frequencies_with_ranges(self, positions: List[float], /) -> None:
        """Gives each used qubit, in index order, allow_freq[round((n - 1) * position)] of its n
        allowed frequencies. Every position is checked first: RuntimeError for fewer positions than
        used qubits, ValueError for one that selects no entry, and nothing changes.
        """
    def assign_qubit_frequencies_by_idx_dict(self, values: Dict[int, float], /) -> None:
        """Sets every qubit's frequency to -1.0, then writes values (qubit index to MHz). Raises
        ValueError, changing nothing, for an index outside the chip.
        """
    def assign_qubit_frequencies_by_pair_dict(
        self, values: Dict[Tuple[int, int], float], /
    ) -> None:
        """Sets every qubit's frequency to -1.0, then writes values ((row, col) to MHz). Raises
        ValueError, changing nothing, for a position outside the grid.
        """
    def list_qubit_freq_ranges(self) -> List[Tuple[float, float]]:
        """The first and last entry of allow_freq of each used qubit, in index order (MHz): its
        lowest and highest allowed frequency once assembled. Raises ValueError for a used qubit
        without allowed frequencies.
        """
    def initialize_all_couplers(self) -> None:
        """Sets every coupler's frequency to -1.0 (unassigned)."""
    def list_all_unallocated_couplers(self) -> List[int]:
        """Ids of the used couplers whose frequency is 0 or below, ascending."""
    def list_all_allocated_couplers(self) -> List[int]:
        """Ids of the used couplers whose frequency is above 0, ascending."""
    def assign_coupler_frequencies(self, values: List[float], /) -> None:
        """Writes one gate frequency (MHz) to every coupler, used or not, in id order. Raises
        RuntimeError, changing nothing, unless there is exactly one value per coupler (2 * H * W - H
        - W).
        """
    def assign_coupler_frequencies_by_idx_dict(self, values: Dict[int, float], /) -> None:
        """Sets every coupler's frequency to -1.0, then writes values (coupler id to MHz). Raises
        ValueError, changing nothing, for an id outside the chip's couplers.
        """
    def assign_coupler_frequencies_by_pair_dict(
        self, values: Dict[Tuple[Tuple[int, int], Tuple[int, int]], float], /
    ) -> None:
        """Sets every coupler's frequency to -1.0, then writes values, each keyed by the positions
        ((row, col), (row, col)) of the coupler's two qubits in either order. Raises ValueError,
        changing nothing, for a key that names no two neighbouring qubits of the grid.
        """
    def load_data(
        self, qubit_data: str | bytes | bytearray, xtalk_sim: str | bytes | bytearray
    ) -> None:
        """Load the two data documents given as JSON text, as load_file loads the two files."""
    def __repr__(self) -> str:
        """Shape and what is loaded: <KestrineCore.ChipError 12 x 6, loaded: ...>."""
    def __getstate__(self) -> bytes:
        """The chip's complete state as bytes (format version 2, with a checksum)."""
    def __setstate__(self, state: bytes, /) -> None:
        """Constructs a chip made by __new__ from a state (ValueError for a bad one)."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> Tuple[Any, ...]:
        """(copyreg.__newobj__, (the class,), the state) for every protocol."""
    def __copy__(self) -> ChipError:
        """An independent chip with the same shape, data, assembly and frequencies."""
    def __deepcopy__(self, memo: Dict[int, Any]) -> ChipError:
        """An independent chip with the same shape, data, assembly and frequencies."""

class Kestrine:
    """Owner of the process-wide 12 x 6 chip. Call its functions on the class."""

    @staticmethod
    def get_instance() -> Kestrine:
        """The process-wide facade object, created on first use."""
    @staticmethod
    def get_chip() -> ChipError:
        """The process-wide 12 x 6 chip that the losses work on, by reference (not a copy), created
        on first use.
        """
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: the process-wide chip pickles as a ChipError."""

class InternalStateSingleQubit:
    """Breakdown of a single-qubit evaluation (lists empty unless asked for)."""

    @property
    def isolated_err(self) -> float:
        """Sum of the isolated-error terms."""
    @property
    def XTalk_err(self) -> float:
        """Sum of the XY-crosstalk terms."""
    @property
    def Residual_err(self) -> float:
        """Sum of the residual-coupling terms, nearest and next-nearest neighbours."""
    @property
    def allocate_fail_err(self) -> float:
        """Sum of the allocation penalties: 1.0 for each usable qubit whose frequency is not
        allowed.
        """
    @property
    def isolated_err_list(self) -> List[float]:
        """Isolated-error term of each qubit, by qubit index (0.0 for a qubit that takes no part).
        """
    @property
    def qubit_err_list(self) -> List[float]:
        """Sum of the terms charged to each qubit, by qubit index."""
    @property
    def XTalk_err_list(self) -> List[Dict[int, float]]:
        """By qubit index, a dict from the index of every other usable qubit to its crosstalk term
        on this one (0.0 terms included).
        """
    @property
    def NN_residual_err_list(self) -> List[Dict[int, float]]:
        """By qubit index, a dict from the index of each usable nearest neighbour to its
        residual-coupling term.
        """
    @property
    def NNN_residual_err_list(self) -> List[Dict[int, float]]:
        """By qubit index, a dict from the index of each usable diagonal or two-step neighbour to
        its residual-coupling term.
        """
    @property
    def allocate_fail_err_list(self) -> List[float]:
        """Allocation penalty of each qubit, by qubit index: 1.0 or 0.0."""
    def __repr__(self) -> str:
        """The four sums: <KestrineCore.InternalStateSingleQubit isolated_err=..., ...>."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: only a whole chip can be pickled."""

class InternalStateTwoQubit:
    """Breakdown of a two-qubit evaluation (lists empty unless asked for)."""

    @property
    def T1_err(self) -> float:
        """Sum of the T1 terms of both qubits of every usable coupler."""
    @property
    def T2_err(self) -> float:
        """Sum of the T2 terms of both qubits of every usable coupler."""
    @property
    def coupler_err_list(self) -> List[float]:
        """Sum of the terms of each coupler, by coupler id (0.0 for a coupler that takes no part).
        """
    @property
    def pulse_distortion_err(self) -> float:
        """Sum of the pulse-distortion terms."""
    @property
    def XTalk_spectator(self) -> float:
        """Sum of the spectator-crosstalk terms: each gate qubit against its idle grid neighbours.
        """
    @property
    def XTalk_parallel(self) -> float:
        """Sum of the parallel-gate crosstalk terms between the qubits of neighbouring gates."""
    @property
    def T1_err_list(self) -> List[float]:
        """T1 terms of both qubits of each coupler, by coupler id."""
    @property
    def T2_err_list(self) -> List[float]:
        """T2 terms of both qubits of each coupler, by coupler id."""
    @property
    def pulse_distortion_err_list(self) -> List[float]:
        """Pulse-distortion term of each coupler, by coupler id."""
    @property
    def XTalk_parallel_err_list(self) -> List[float]:
        """Parallel-gate crosstalk terms charged to each coupler, by coupler id."""
    @property
    def XTalk_spectator_err_list(self) -> List[float]:
        """Spectator-crosstalk terms of each coupler's two qubits, by coupler id."""
    def __repr__(self) -> str:
        """The five sums: <KestrineCore.InternalStateTwoQubit T1_err=..., ...>."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: only a whole chip can be pickled."""

def single_err_model(
    chip: ChipError, params: List[float], detailed: bool, /
) -> Tuple[float, InternalStateSingleQubit]:
    """The single-qubit model of chip at its present qubit frequencies: (total, breakdown), the
    breakdown filled only when detailed is true (the total is the same to the last bit either way).
    params is read by position; an empty list selects the defaults, and a shorter one than 8 raises
    ValueError. Raises RuntimeError where a term cannot be evaluated (a crosstalk coefficient off
    the mu_list axis, a negative residual term).
    """
def loss_single_qubit(frequencies: List[float], /) -> float:
    """Writes frequencies (MHz, one per used qubit in index order) into the process-wide chip and
    returns its single-qubit total, with the default parameters, divided by their number. Raises
    RuntimeError, changing nothing, unless there is one per used qubit (n_available_qubits). The
    profiler times it as loss.
    """
def loss_single_qubit_on_range(positions: List[float], /) -> float:
    """loss_single_qubit with one position in [0, 1] per used qubit: each takes allow_freq[round((n
    - 1) * position)] of its n allowed frequencies, written into the process-wide chip. Raises
    RuntimeError for a list of the wrong length and ValueError for a position that selects no entry,
    changing nothing.
    """
def random_loss_single_qubit() -> float:
    """Baseline: draws each used qubit's frequency uniformly between its lowest and highest allowed
    frequency (with the generator seed_random_losses seeds) and returns loss_single_qubit of them,
    which writes them into the process-wide chip. Raises ValueError for a used qubit without allowed
    frequencies.
    """
def random_allow_freq_loss_single_qubit() -> float:
    """Baseline: draws each used qubit's frequency uniformly among its allowed frequencies (with the
    generator seed_random_losses seeds) and returns loss_single_qubit of them, which writes them
    into the process-wide chip. Raises ValueError for a used qubit without allowed frequencies.
    """
def twoq_err_model(
    chip: ChipError, params: List[float], detailed: bool, /
) -> Tuple[float, InternalStateTwoQubit]:
    """The two-qubit model of chip at its present qubit and coupler frequencies: (total, breakdown),
    the breakdown filled only when detailed is true (the total is the same to the last bit either
    way). params is read by position; an empty list selects the defaults, and a shorter one than 9
    raises ValueError. Raises RuntimeError (beta < 0 (in freq2amp) ...) for a gate or idle frequency
    outside a qubit's spectrum.
    """
def loss_two_qubit(freqs: List[float], /) -> float:
    """Writes freqs (MHz, one gate frequency per coupler id) into the process-wide chip and returns
    its two-qubit total, with the default parameters and the qubit frequencies in place, divided by
    their number (126 couplers on the 12 x 6 chip). Raises RuntimeError, changing nothing, unless
    there is one per coupler.
    """
def set_profiler_enabled(enabled: bool, /) -> None:
    """Switches the profiler on or off (it starts on). While on, the losses and the error terms time
    themselves, and the single-qubit model computes its terms one by one instead of in SIMD lanes;
    the results are the same either way.
    """
def profiler_enabled() -> bool:
    """Whether the profiler is on."""
def profiler_report() -> Dict[str, Tuple[int, float]]:
    """Each region timed so far in this process with (calls, total milliseconds); a name longer than
    25 characters is cut to its first 15 followed by '...'.
    """

class SingleQubitEvaluator:
    """The single-qubit model of a chip with one idle frequency per used qubit, updated move by move; its totals equal single_err_model's to the last bit."""

    def __init__(
        self, chip: ChipError, frequencies: npt.ArrayLike, params: List[float] = []
    ) -> None:
        """Copies the single-qubit model of chip (params as single_err_model reads them) and assigns
        frequencies, one per used qubit in index order (MHz; a negative one leaves the qubit out).
        Keeps chip alive and never writes it. Raises ValueError for a chip without used qubits,
        parameters the model refuses, or frequencies of the wrong length or not finite, and the
        model's error when a term raises.
        """
    @property
    def total(self) -> float:
        """The model's total for the present assignment: to the last bit, single_err_model's with
        these frequencies assigned. Raises RuntimeError once the chip has been loaded or assembled
        again, or while a search runs on the evaluator in another thread.
        """
    @property
    def loss(self) -> float:
        """total divided by the number of used qubits."""
    @property
    def frequencies(self) -> npt.NDArray[np.float64]:
        """A copy of the present assignment, one frequency (MHz) per used qubit."""
    def deltas(self, k: int, candidates: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Change of the loss for moving used qubit k alone to each candidate (MHz), +inf where a
        term would raise or an exclusion rule forbids it; changes nothing. Raises ValueError for k
        out of range or candidates that are not finite.
        """
    def move(self, k: int, frequency: float) -> float:
        """Moves used qubit k to frequency (MHz) and returns the new loss. Raises ValueError for k
        out of range or a frequency that is not finite, and the model's error when a term raises,
        changing nothing.
        """
    def assign(self, frequencies: npt.ArrayLike) -> float:
        """Replaces the whole assignment (one frequency per used qubit, MHz) and returns the new
        loss, all or nothing. Raises ValueError for the wrong length or values that are not finite,
        and the model's error when a term raises.
        """
    def __repr__(self) -> str:
        """Size, total and loss, or that its chip has changed since it was made."""
    def commit(self, k: int, frequency: float) -> None:
        """Commits one move without reading the total: its cost follows the terms that touch the moved one, not the chip. The total is summed again when it is next read."""
    def set_candidates(self, candidates: Sequence[npt.ArrayLike]) -> None:
        """Gives the candidate frequencies of every index (a sequence of lists or arrays, one per index; an empty one holds that index where it is) for sweep and descend."""
    def sweep(
        self,
        order: npt.ArrayLike,
        temperature: float,
        seed: int,
        counter: int = 0,
        stride: int = 1,
        limit: int = 0,
        *,
        stop: StopToken | None = None,
    ) -> int:
        """One heat-bath step for each index of order, in turn: scores its candidates (every stride-th from a random first one, and at most limit of them when limit > 0), draws among them and its present frequency with probabilities proportional to exp(-change of loss / temperature), and commits a change. Random numbers come from (seed, counter, step): the same arguments give the same result anywhere. Returns the moves committed. A StopToken given as stop, once set (before the call or during it, from any thread), ends the sweep before its next step, with the moves committed so far. Releases the interpreter lock."""
    def descend(
        self,
        seed: int,
        counter: int = 0,
        max_passes: int = 0,
        *,
        stop: StopToken | None = None,
    ) -> npt.NDArray[np.float64]:
        """Single-move descent over every candidate until no single move lowers the exact loss (or max_passes passes, when positive); returns the loss after each pass. A StopToken given as stop, once set, ends the descent before the next index it would visit: the loss at the stop then follows those of the passes made, so that the last value is always the evaluator's loss (and none is given when it stopped before any move). Releases the interpreter lock."""
    def breakdown(self) -> InternalStateSingleQubit:
        """The breakdown of the present assignment, from the terms held: the sums and the per-qubit lists are single_err_model's with detailed=True to the last bit; the per-pair maps hold only the pairs kept (every other pair adds 0). Serves chips of any size, where the model's maps have an entry for every pair of qubits."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: an evaluator belongs to its chip in this process."""
    def set_exclusions(self, rows: npt.ArrayLike) -> None:
        """Pairwise rules that deltas and the search kernels keep, replacing any before: each row (index, other, offset, gap) excludes a frequency f of index while the frequency of other is assigned (0 or above) and |f - (its frequency + offset)| < gap (deltas gives +inf there, and the kernels never move there). An empty array removes them all."""
    def sweep_regions(
        self,
        plan: RegionPlan,
        temperature: float,
        seed: int,
        counter: int = 0,
        stride: int = 1,
        limit: int = 0,
        *,
        threads: int = 1,
        stop: StopToken | None = None,
    ) -> int:
        """One heat-bath step, as sweep takes them, for every qubit of every region of plan that has candidates: the colours in turn, the regions of one colour side by side on threads threads (0: one per core), the qubits of a region in an order drawn from (seed, counter, region) and each step's numbers from (seed, counter, qubit), so that the result is the same for any number of threads. Returns the moves committed. A StopToken given as stop ends it before its next step. Releases the interpreter lock."""
    def recombine(self, plan: RegionPlan, parents: npt.ArrayLike) -> npt.NDArray[np.int64]:
        """Joins parents (a two-dimensional array, one assignment per row) region by region: in plan order each region takes the frequencies of the parent whose terms touching it sum lowest, with the regions chosen before in place and the others at the evaluator's present frequencies; a parent that breaks a rule there or makes a term raise is passed over, and a region no parent can take keeps its frequencies (-1). Leaves the evaluator holding the child; returns the parent taken for each region."""

class TwoQubitEvaluator:
    """The two-qubit model of a chip with one gate frequency per coupler and the chip's idle qubit frequencies, updated move by move; its totals equal twoq_err_model's to the last bit."""

    def __init__(
        self, chip: ChipError, coupler_frequencies: npt.ArrayLike, params: List[float] = []
    ) -> None:
        """Copies the two-qubit model of chip with its present idle qubit frequencies (params as
        twoq_err_model reads them) and assigns coupler_frequencies, one gate frequency per coupler
        id (MHz; a negative one leaves the coupler out). Keeps chip alive and never writes it.
        Raises ValueError for a chip without couplers, parameters the model refuses, or frequencies
        of the wrong length or not finite, and the model's error when a term raises.
        """
    @property
    def total(self) -> float:
        """The model's total for the present gate frequencies: to the last bit, twoq_err_model's
        with these gate frequencies and the idle frequencies copied. Raises RuntimeError once the
        chip has been loaded or assembled again, or while a search runs on the evaluator in another
        thread.
        """
    @property
    def loss(self) -> float:
        """total divided by the number of couplers."""
    @property
    def frequencies(self) -> npt.NDArray[np.float64]:
        """A copy of the present gate frequencies, one per coupler id (MHz)."""
    def deltas(self, c: int, candidates: npt.ArrayLike) -> npt.NDArray[np.float64]:
        """Change of the loss for moving coupler c alone to each candidate (MHz), +inf where a term
        would raise or an exclusion rule forbids it; changes nothing. Raises ValueError for c out of
        range or candidates that are not finite.
        """
    def move(self, c: int, frequency: float) -> float:
        """Moves coupler c to frequency (MHz) and returns the new loss. Raises ValueError for c out
        of range or a frequency that is not finite, and the model's error when a term raises,
        changing nothing.
        """
    def assign(self, coupler_frequencies: npt.ArrayLike) -> float:
        """Replaces every gate frequency (one per coupler id, MHz) and returns the new loss, all or
        nothing. Raises ValueError for the wrong length or values that are not finite, and the
        model's error when a term raises.
        """
    def __repr__(self) -> str:
        """Size, total and loss, or that its chip has changed since it was made."""
    def commit(self, c: int, frequency: float) -> None:
        """Commits one move without reading the total: its cost follows the terms that touch the moved one, not the chip. The total is summed again when it is next read."""
    def set_candidates(self, candidates: Sequence[npt.ArrayLike]) -> None:
        """Gives the candidate frequencies of every index (a sequence of lists or arrays, one per index; an empty one holds that index where it is) for sweep and descend."""
    def sweep(
        self,
        order: npt.ArrayLike,
        temperature: float,
        seed: int,
        counter: int = 0,
        stride: int = 1,
        limit: int = 0,
        *,
        stop: StopToken | None = None,
    ) -> int:
        """One heat-bath step for each index of order, in turn: scores its candidates (every stride-th from a random first one, and at most limit of them when limit > 0), draws among them and its present frequency with probabilities proportional to exp(-change of loss / temperature), and commits a change. Random numbers come from (seed, counter, step): the same arguments give the same result anywhere. Returns the moves committed. A StopToken given as stop, once set (before the call or during it, from any thread), ends the sweep before its next step, with the moves committed so far. Releases the interpreter lock."""
    def descend(
        self,
        seed: int,
        counter: int = 0,
        max_passes: int = 0,
        *,
        stop: StopToken | None = None,
    ) -> npt.NDArray[np.float64]:
        """Single-move descent over every candidate until no single move lowers the exact loss (or max_passes passes, when positive); returns the loss after each pass. A StopToken given as stop, once set, ends the descent before the next index it would visit: the loss at the stop then follows those of the passes made, so that the last value is always the evaluator's loss (and none is given when it stopped before any move). Releases the interpreter lock."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: an evaluator belongs to its chip in this process."""
    def set_exclusions(self, rows: npt.ArrayLike) -> None:
        """Pairwise rules that deltas and the search kernels keep, replacing any before: each row (index, other, offset, gap) excludes a frequency f of index while the frequency of other is assigned (0 or above) and |f - (its frequency + offset)| < gap (deltas gives +inf there, and the kernels never move there). An empty array removes them all."""

def single_qubit_losses(
    chip: ChipError, frequencies_2d: npt.ArrayLike, params: List[float] = [], threads: int = 0
) -> npt.NDArray[np.float64]:
    """Single-qubit loss of each row of frequencies_2d (one idle frequency per used qubit, MHz),
    each a full evaluation of chip with params, NaN where the model raises. Spreads the rows over
    threads threads (0: one per core) with the interpreter lock released; never writes the chip.
    Raises ValueError for a chip without used qubits, parameters the model refuses, an array that is
    not two-dimensional with one column per used qubit, values that are not finite, or a negative
    threads.
    """
def two_qubit_losses(
    chip: ChipError,
    coupler_frequencies_2d: npt.ArrayLike,
    params: List[float] = [],
    threads: int = 0,
) -> npt.NDArray[np.float64]:
    """Two-qubit loss of each row of coupler_frequencies_2d (one gate frequency per coupler id, MHz)
    at the chip's present idle qubit frequencies, each a full evaluation with params, NaN where the
    model raises. Spreads the rows over threads threads (0: one per core) with the interpreter lock
    released; never writes the chip. Raises ValueError for a chip without couplers, parameters the
    model refuses, an array that is not two-dimensional with one column per coupler, values that are
    not finite, or a negative threads.
    """
def seed_random_losses(seed: SupportsIndex) -> None:
    """Seeds the generator of random_loss_single_qubit and random_allow_freq_loss_single_qubit with
    a 32-bit value, as std::mt19937(seed) is seeded: from then on they draw the same sequence in any
    process. Raises ValueError outside 0 to 2**32 - 1 and TypeError for a value that is not an
    integer.
    """
def simd_paths() -> List[str]:
    """The instruction-set paths this processor supports for the models' terms (of scalar, sse2 and
    avx2), narrowest first; every path gives the same bits.
    """
def simd_path() -> str:
    """The path the models' terms take now (at start-up the widest supported, or the one
    KESTRINE_SIMD names).
    """
def set_simd_path(path: str) -> None:
    """Selects one of simd_paths() for the models' terms, for the whole process. Raises ValueError
    for a name other than scalar, sse2 and avx2, or a path this processor lacks.
    """

class StopToken:
    """A request to stop the search kernels (sweep, descend) that are given it: shared by any number of evaluators and threads."""

    def __init__(self) -> None:
        """A new token, not set."""
    def set(self) -> None:
        """Asks every kernel holding this token to return after the step under way. Never blocks and is never refused, from any thread."""
    def clear(self) -> None:
        """Withdraws the request, for kernels called from now on."""
    def is_set(self) -> bool:
        """Whether the request holds."""
    def __repr__(self) -> str:
        """<KestrineCore.StopToken set> or <KestrineCore.StopToken clear>."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: a token belongs to the threads of this process."""

class LowerBoundState:
    """The relaxation of one bound's problem and the messages it reached, for a later call to continue from (made by single_qubit_lower_bound, never changed)."""

    def __repr__(self) -> str:
        """Its qubits, pairs and clusters, or that it is empty."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: a state belongs to its chip in this process."""

class LowerBound:
    """A certified lower bound on the single-qubit loss, with how it was reached (returned by single_qubit_lower_bound)."""

    @property
    def loss(self) -> float:
        """No assignment of the candidates has a lower loss (+inf when none is feasible)."""
    @property
    def total(self) -> float:
        """No assignment of the candidates has a lower model total: loss times the used qubits."""
    @property
    def iterations(self) -> int:
        """Passes made by this call."""
    @property
    def seconds(self) -> float:
        """Wall time of this call."""
    @property
    def history(self) -> npt.NDArray[np.float64]:
        """Each certified evaluation of this call as a row (seconds since the call began, bound on the loss); the bounds never fall."""
    @property
    def pairs(self) -> int:
        """Pairs of used qubits with a term or an exclusion rule between them."""
    @property
    def clusters(self) -> int:
        """Clusters of three or four qubits that tighten the relaxation."""
    @property
    def labels(self) -> int:
        """Candidate frequencies kept over all qubits, once those that no feasible assignment uses were taken out."""
    @property
    def converged(self) -> bool:
        """Whether the ascent stopped because the bound stopped rising."""
    @property
    def state(self) -> LowerBoundState:
        """What a later call continues from (give it as state=)."""
    def __repr__(self) -> str:
        """The bound on the loss, passes, seconds, pairs, clusters, and whether it converged."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: a bound's state belongs to its chip in this process."""

def single_qubit_lower_bound(
    evaluator: SingleQubitEvaluator,
    candidates: Sequence[npt.ArrayLike] | None = None,
    *,
    seconds: float | None = None,
    iterations: int | None = None,
    clusters: str = "quads",
    threads: int = 0,
    state: LowerBoundState | None = None,
    incumbent: npt.ArrayLike | None = None,
    region: npt.ArrayLike | None = None,
    stop: StopToken | None = None,
) -> LowerBound:
    """A certified lower bound on the single-qubit loss over every assignment that gives each used qubit one of its candidates (one list per used qubit; an empty one holds the qubit at its present frequency; None takes the evaluator's own, from set_candidates), keeping the evaluator's exclusion rules and leaving out assignments at which a term raises. It is the dual of a linear relaxation of the model (pairs of qubits, tightened by clusters: 'none', 'triangles' of nearest and next-nearest neighbours, or 'quads', which adds the diamonds: the four diagonal neighbours of a qubit), raised by block-coordinate ascent for `seconds` or `iterations` passes (with neither, until it stops rising); every value it reports is evaluated in full with the rounding taken in the safe direction, so it holds whatever the budget. state= continues from an earlier result's state (same evaluator, candidates and clusters). incumbent=, an assignment of the candidates that breaks no rule (such as a search's result), lets the ascent take out the candidates that provably cannot beat it: the bound is still one on the optimum (never above the incumbent's loss) and rises much faster. region=, used-qubit indices, bounds only their share of the total (their own terms and their pairs with qubits of higher indices): the totals of regions that partition the used qubits add up to a bound of the whole (loss is the share over all used qubits), each within its own memory. The bound is the same for any number of threads (0: one per core). A StopToken set from any thread ends it after the pass under way. Costs: building the relaxation scores every candidate pair of every interacting pair once; a pass costs about the pairs' tables times two, plus the cube (triangles) or fourth power (quads) of the candidates per cluster. Releases the interpreter lock."""

class RegionPlan:
    """Regions of an evaluator's used qubits, coloured so that two regions of one colour share no model term and no exclusion rule: what sweep_regions and recombine work on."""

    def __init__(
        self, evaluator: SingleQubitEvaluator, regions: Sequence[npt.ArrayLike]
    ) -> None:
        """Plans regions (lists of used-qubit indices; no index in two, and those in none are held)
        of evaluator: each takes the lowest colour that no region before it sharing a term or a rule
        with it has. The plan serves that evaluator until its exclusion rules are set again. Raises
        ValueError for an index out of range or in two regions, and RuntimeError once the
        evaluator's chip has been loaded or assembled again.
        """
    @property
    def regions(self) -> List[npt.NDArray[np.int64]]:
        """The used-qubit indices of each region, as given."""
    @property
    def colours(self) -> npt.NDArray[np.int64]:
        """The colour of each region: regions of one colour share no term and no rule."""
    @property
    def colour_count(self) -> int:
        """The number of colours."""
    def border(self, region: int) -> npt.NDArray[np.int64]:
        """The used qubits outside the region whose terms or rules meet its qubits: the border its sub-problem holds."""
    def __repr__(self) -> str:
        """Its regions, the used qubits they hold, and its colours."""
    def __reduce_ex__(self, protocol: SupportsIndex) -> NoReturn:
        """Always raises TypeError: a plan belongs to its evaluator in this process."""
