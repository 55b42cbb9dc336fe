"""The certified lower bound on the single-qubit loss, against exhaustive search.

On chips small enough to try every assignment of a few candidates per qubit, the optimum is
found by scoring every row with the batch model, as the evaluator scores it; the bound may never
exceed it, whatever the relaxation. Where the qubits interact along a tree, the pairwise
relaxation is exact and the bound must meet the optimum; one cluster over a whole 2 x 2 chip
comes as close as its single-precision messages allow. On a larger chip the bound stays below
every allocation the evaluator's own search finds.
"""

import math
import re
import threading
from dataclasses import dataclass, field

import numpy as np
import pytest

import KestrineCore as K

import chipdata as C
from conftest import generate_chip
from test_search_kernels import running

RELAXATIONS = ["none", "triangles", "quads"]
# The most rows an exhaustive reference scores.
MAX_ROWS = 50_000
# Where the relaxation is exact, the bound may fall short of the optimum by rounding only.
TIGHT = 1e-12
STALE = "loaded or assembled again"
ANOTHER = "state belongs to another problem"
INCOMPATIBLE = "incompatible function arguments"
# Custom model parameters: other crosstalk scale, residual amplitudes and widths.
PARAMS = [0.0002, 1e-7, 0.8, 0.25, 12.0, 0.01, 0.4, 9.0]


def lower_bound(ev, candidates=None, **options):
    return K.single_qubit_lower_bound(ev, candidates, **options)


# ---------------------------------------------------------------- exhaustive references


def every_row(candidates):
    """Every assignment of one candidate per index, one row each, the last index fastest."""
    axes = [np.asarray(c, dtype=float) for c in candidates]
    return np.stack([g.ravel() for g in np.meshgrid(*axes, indexing="ij")], axis=1)


def excluded(rows, rules):
    """Rows that break a rule (index, other, offset, gap): the index's frequency lies within gap
    of the other's plus offset, while the other is assigned."""
    out = np.zeros(len(rows), dtype=bool)
    for k, other, offset, gap in rules:
        f, g = rows[:, int(k)], rows[:, int(other)]
        out |= (g >= 0) & (np.abs(f - (g + offset)) < gap)
    return out


def row_losses(chip, rows, rules=(), params=()):
    """The loss of every row as the evaluator scores it; NaN where the model raises or a rule
    excludes the row."""
    losses = K.single_qubit_losses(chip, rows, list(params))
    losses[excluded(rows, rules)] = np.nan
    return losses


@dataclass
class Problem:
    """A chip, the candidates of each used qubit and the evaluator's rules and parameters, with
    the optimum found by trying every row."""

    chip: K.ChipError
    candidates: list
    rules: np.ndarray = field(default_factory=lambda: np.empty((0, 4)))
    params: list = field(default_factory=list)
    rows: int = 0
    infeasible: int = 0
    best: np.ndarray = None
    loss: float = math.nan
    total: float = math.nan

    def __post_init__(self):
        rows = every_row(self.candidates)
        assert len(rows) <= MAX_ROWS
        losses = row_losses(self.chip, rows, self.rules, self.params)
        self.rows, self.infeasible = len(rows), int(np.isnan(losses).sum())
        assert self.infeasible < self.rows
        i = int(np.nanargmin(losses))
        self.best, self.loss = rows[i], float(losses[i])
        self.total = self.evaluator().total

    @property
    def n(self):
        return len(self.candidates)

    def evaluator(self, start=None):
        """An evaluator at `start` (the optimum by default) keeping the rules."""
        ev = K.SingleQubitEvaluator(self.chip, self.best if start is None else start,
                                    self.params)
        if len(self.rules):
            ev.set_exclusions(self.rules)
        return ev


def loaded(paths, H, W):
    chip = K.ChipError(H, W)
    chip.load_file(*paths)
    return chip


def spread(chip, count, extra=None):
    """`count` allowed frequencies of each used qubit, spread evenly over its list; extra maps
    an index to values put in front of its candidates."""
    out = []
    for q in (q for q in chip.qubits if q.used):
        allow = np.sort(np.array(q.allow_freq))
        out.append(allow[np.linspace(0, len(allow) - 1, count).round().astype(int)])
    for k, values in (extra or {}).items():
        out[k] = np.concatenate([values, out[k]])
    return out


def not_allowed(chip, k):
    """A frequency inside qubit k's allowed band whose whole part is none of its allowed ones."""
    q = [q for q in chip.qubits if q.used][k]
    taken = set(q.allow_freq_int)
    f = next(f for f in range(int(min(q.allow_freq)), int(max(q.allow_freq))) if f not in taken)
    return np.array([f + 0.25])


def neighbour_rules(chip, offset, gap):
    """Rules keeping every pair of grid neighbours apart: both directions, as used indices."""
    used = [i for i, q in enumerate(chip.qubits) if q.used]
    index = {g: k for k, g in enumerate(used)}
    rows = []
    for g in used:
        for r, c in chip.get_neighbors(*chip.qubit_idx_to_pos(g)):
            h = chip.qubit_idx(r, c)
            if h in index:
                rows.append([index[g], index[h], offset, gap])
    return np.array(rows, dtype=float)


def generated(tmp, shape, seed, *extra):
    H, W = map(int, shape.split("x"))
    return loaded(generate_chip(tmp / f"{shape}_{seed}", shape, seed, *extra), H, W)


def grid_problems(tmp):
    """Small generated chips, with and without defects, their candidates, rules and parameters."""
    p22 = generated(tmp, "2x2", 3)
    p14 = generated(tmp, "1x4", 4)
    p23 = generated(tmp, "2x3", 5)
    missing = generated(tmp, "2x3", 6, "--missing", "q2")
    holes = generated(tmp, "3x3", 7, "--missing", "q1,q5,q9")
    dead = generated(tmp, "2x3", 8, "--all-couplers-unusable")
    raising = generated(tmp, "2x3", 5, "--raising")
    return {
        "2x2": Problem(p22, spread(p22, 10)),
        "1x4": Problem(p14, spread(p14, 9)),
        "2x3": Problem(p23, spread(p23, 6)),
        "2x3 missing q2": Problem(missing, spread(missing, 7)),
        "3x3 missing corners and centre": Problem(holes, spread(holes, 6)),
        "2x3 dead couplers": Problem(dead, spread(dead, 5)),
        "2x3 raising pair": Problem(raising, spread(raising, 6)),
        "2x3 not allowed": Problem(p23, spread(p23, 5, {0: not_allowed(p23, 0),
                                                        4: not_allowed(p23, 4)})),
        "2x3 pinned": Problem(p23, [c[:1] if k in (1, 4) else c
                                    for k, c in enumerate(spread(p23, 8))]),
        "2x3 params": Problem(p23, spread(p23, 6), params=PARAMS),
        "2x3 exclusions": Problem(p23, spread(p23, 6), rules=neighbour_rules(p23, 0.0, 300.0)),
        # A rule between qubits that do not interact otherwise couples them.
        "1x4 far rule": Problem(p14, spread(p14, 9), rules=np.array([[0, 3, -577.0, 30.0]])),
    }


# A path of qubits on a 1 x 10 chip: 0-1 and 4-5 and 8-9 are grid neighbours, crosstalk links
# 1 to 4 and 5 to 8 (three and more apart, no residual term), and nothing else interacts. The
# bands lie about one anharmonicity apart, so that neighbours collide at some pairs of choices.
PATH = [0, 1, 4, 5, 8, 9]
LOW = [4540, 4530, 4520, 4510, 4500]
HIGH = [4740, 4730, 4720, 4710, 4700]
# Where qubit 4 sits too far below qubit 1 for their crosstalk window.
APART = [4400, 4380]


def path_chip(tmp, mu=0.02):
    """The path, each qubit with isolated errors of its own; mu is qubit 4's coefficient for
    qubit 1's drive (beyond the table's mu axis it raises wherever the window is open)."""
    entries = {}
    for n, g in enumerate(PATH):
        allow = HIGH if n % 2 else LOW + APART if g == 4 else LOW
        isolated = [0.001 + 0.0004 * ((3 * n + 5 * i) % 7) for i in range(len(allow))]
        xtalk = {1: mu} if g == 4 else {5: 0.02} if g == 8 else None
        entries[g] = C.qubit(allow=allow, isolated=isolated, xtalk=xtalk)
    folder = tmp / f"path_{mu}"
    folder.mkdir()
    return loaded(C.write(folder, entries), 1, 10)


def pair_chip(tmp):
    folder = tmp / "pair"
    folder.mkdir()
    entries = {0: C.qubit(allow=LOW, isolated=[0.002, 0.001, 0.0015, 0.003, 0.0012],
                          xtalk={1: 0.01}),
               1: C.qubit(allow=HIGH, isolated=[0.001, 0.0025, 0.0011, 0.002, 0.0013],
                          xtalk={0: 0.02})}
    return loaded(C.write(folder, entries), 1, 2)


def tree_problems(tmp):
    """Problems whose interaction graph is a tree (or a forest): each with its number of
    interacting pairs."""
    path = path_chip(tmp)
    raising = path_chip(tmp, mu=0.06)
    pair = pair_chip(tmp)
    allowed = [np.array(q.allow_freq) for q in path.qubits if q.used]
    # Rules only along the path's own edges keep it a tree.
    edge_rules = np.array([[0, 1, -160.0, 15.0], [1, 0, 160.0, 15.0], [2, 1, -190.0, 25.0],
                           [4, 3, -210.0, 12.0]])
    return {
        "1x2 pair": (Problem(pair, [np.array(q.allow_freq) for q in pair.qubits if q.used]), 1),
        "path": (Problem(path, allowed), 5),
        "path not allowed": (Problem(path, allowed[:5] + [np.array([4705.5, 4715.5])]), 5),
        "path exclusions": (Problem(path, allowed, rules=edge_rules), 5),
        "path raising": (Problem(raising, allowed), 5),
        "path params": (Problem(path, allowed, params=PARAMS), 5),
        # A pinned middle qubit cuts the path in two.
        "path pinned": (Problem(path, allowed[:2] + [np.array([4520.0])] + allowed[3:]), None),
    }


@pytest.fixture(scope="module")
def grids(tmp_path_factory):
    return grid_problems(tmp_path_factory.mktemp("bound_grids"))


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    return tree_problems(tmp_path_factory.mktemp("bound_trees"))


GRID_CASES = ["2x2", "1x4", "2x3", "2x3 missing q2", "3x3 missing corners and centre",
              "2x3 dead couplers", "2x3 raising pair", "2x3 not allowed", "2x3 pinned",
              "2x3 params", "2x3 exclusions", "1x4 far rule"]
TREE_CASES = ["1x2 pair", "path", "path not allowed", "path exclusions", "path raising",
              "path params", "path pinned"]


# ---------------------------------------------------------------- the references themselves


def test_the_exhaustive_rows_are_the_evaluators_losses(grids):
    """Every row's loss is the evaluator's for that assignment, NaN exactly where the evaluator
    raises, and the rules exclude exactly what the evaluator's deltas exclude."""
    p = grids["2x3 raising pair"]
    chip, cand = p.chip, [c[::2] for c in p.candidates]
    rules = np.vstack([neighbour_rules(chip, -205.0, 40.0), [[0, 5, 0.0, 400.0]]])
    rows = every_row(cand)
    plain = row_losses(chip, rows)
    kept = row_losses(chip, rows, rules)
    assert 0 < np.isnan(plain).sum() < np.isnan(kept).sum() < len(rows)
    ev = p.evaluator()
    ev.set_exclusions(rules)
    for row, loss, loss_kept in zip(rows, plain, kept):
        if np.isnan(loss):
            with pytest.raises(RuntimeError):
                ev.assign(row)
            continue
        assert ev.assign(row) == loss and ev.loss == loss
        held = [np.isinf(ev.deltas(k, [row[k]])[0]) for k in range(len(row))]
        assert any(held) == np.isnan(loss_kept)
    # The optimum is a row the evaluator scores the same.
    assert p.evaluator().loss == p.loss
    assert p.total == K.SingleQubitEvaluator(chip, p.best).total


def test_the_reference_cases_exercise_what_they_name(grids, trees):
    assert grids["2x3 raising pair"].infeasible > 0
    assert grids["2x3 exclusions"].infeasible > 0
    assert grids["1x4 far rule"].infeasible > 0
    assert trees["path raising"][0].infeasible > 0
    assert trees["path exclusions"][0].infeasible > 0
    # The penalised candidates are taken where they must be.
    forced = trees["path not allowed"][0]
    assert forced.loss > trees["path"][0].loss
    # Rules only remove rows.
    assert grids["2x3 exclusions"].loss >= grids["2x3"].loss
    assert trees["path exclusions"][0].loss >= trees["path"][0].loss


# ---------------------------------------------------------------- bounds against the optimum


def assert_valid(b, p):
    """The bound on the loss and on the total stay at or below the optimum's, and the record is
    consistent."""
    assert b.loss <= p.loss, (b.loss, p.loss)
    assert b.total <= p.total, (b.total, p.total)
    assert b.loss <= b.total / p.n
    h = b.history
    assert h.dtype == np.float64 and h.ndim == 2 and h.shape[1] == 2 and len(h) >= 1
    assert np.all(np.diff(h[:, 1]) >= 0) and np.all(np.diff(h[:, 0]) >= 0)
    assert h[-1, 1] == b.loss
    assert b.iterations >= 0 and b.seconds >= 0


def assert_tight(b, p, slack=TIGHT):
    assert_valid(b, p)
    assert b.loss >= p.loss - slack * abs(p.loss), (b.loss, p.loss)


@pytest.mark.parametrize("clusters", RELAXATIONS)
@pytest.mark.parametrize("name", GRID_CASES)
def test_the_bound_never_exceeds_the_exhaustive_optimum(grids, name, clusters):
    p = grids[name]
    ev = p.evaluator()
    b = lower_bound(ev, p.candidates, clusters=clusters)
    assert_valid(b, p)
    # A pass budget gives a valid bound too, and the search reads the evaluator only.
    short = lower_bound(ev, p.candidates, clusters=clusters, iterations=1)
    assert_valid(short, p)
    assert short.iterations <= 1
    assert np.array_equal(ev.frequencies, p.best) and ev.total == p.total


@pytest.mark.parametrize("clusters", RELAXATIONS)
@pytest.mark.parametrize("name", TREE_CASES)
def test_on_a_tree_the_bound_is_the_optimum(trees, name, clusters):
    p, pairs = trees[name]
    b = lower_bound(p.evaluator(), p.candidates, clusters=clusters)
    assert_tight(b, p)
    assert b.converged
    if pairs is not None:
        assert b.pairs == pairs
    assert b.clusters == 0  # no cycle to cover


def test_clusters_over_a_whole_2x2_chip_come_within_float_rounding(grids):
    p = grids["2x2"]
    b = lower_bound(p.evaluator(), p.candidates, clusters="quads")
    # Every pair of the four interacts; the square holds them all.
    assert b.pairs == 6 and b.clusters >= 1
    assert_tight(b, p, TIGHT)


# ---------------------------------------------------------------- a larger chip and its search


def searched(chip, candidates, seeds=range(1, 9), sweeps=40):
    """The losses of allocations the evaluator's own search finds: heat-bath sweeps cooling from
    random starts, then single-move descent, every loss on the way."""
    losses, n = [], len(candidates)
    for seed in seeds:
        rng = np.random.default_rng(seed)
        ev = K.SingleQubitEvaluator(chip, [c[rng.integers(len(c))] for c in candidates])
        ev.set_candidates(candidates)
        for s in range(sweeps):
            ev.sweep(rng.permutation(n), 1e-3 * 0.7 ** s, seed, counter=s)
            losses.append(ev.loss)
        losses.extend(ev.descend(seed))
    return np.array(losses)


# Passes of the ascent on the larger chip: a budget, so that a slow convergence stays quick.
WIDE_PASSES = 1000


@dataclass
class Searched:
    chip: K.ChipError
    candidates: list
    losses: np.ndarray

    @property
    def n(self):
        return len(self.candidates)

    def evaluator(self):
        return K.SingleQubitEvaluator(self.chip, [c[0] for c in self.candidates])


@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A 4 x 5 chip with two qubits missing, twelve candidates a qubit, and its search."""
    chip = generated(tmp_path_factory.mktemp("bound_wide"), "4x5", 21, "--missing", "q8,q14")
    candidates = spread(chip, 12)
    return Searched(chip, candidates, searched(chip, candidates))


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_the_bound_stays_below_every_allocation_the_search_finds(wide, clusters):
    b = lower_bound(wide.evaluator(), wide.candidates, clusters=clusters, iterations=WIDE_PASSES)
    assert b.loss <= wide.losses.min(), (b.loss, wide.losses.min())
    assert b.loss <= b.total / wide.n and b.loss > 0
    assert np.all(np.diff(b.history[:, 1]) >= 0) and b.history[-1, 1] == b.loss
    assert b.pairs > 0 and (b.clusters == 0) == (clusters == "none")


# ---------------------------------------------------------------- semantics


def same_bound(a, b):
    """Two bounds alike to the last bit."""
    assert (a.loss, a.total, a.iterations, a.converged, a.pairs, a.clusters) == (
        b.loss, b.total, b.iterations, b.converged, b.pairs, b.clusters)
    assert np.array_equal(a.history[:, 1], b.history[:, 1])


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_every_thread_count_gives_the_same_bound(wide, clusters):
    ev = wide.evaluator()
    for options in ({"iterations": 3}, {"iterations": WIDE_PASSES}):
        one = lower_bound(ev, wide.candidates, clusters=clusters, threads=1, **options)
        two = lower_bound(ev, wide.candidates, clusters=clusters, threads=2, **options)
        same_bound(one, two)
        same_bound(one, lower_bound(ev, wide.candidates, clusters=clusters, **options))
    # A million threads asked for: a few per core are started, and the bound is the same.
    huge = lower_bound(ev, wide.candidates, clusters=clusters, threads=10**6, iterations=3)
    same_bound(lower_bound(ev, wide.candidates, clusters=clusters, threads=1, iterations=3), huge)


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_every_simd_path_gives_the_same_bound(wide, clusters):
    ev = wide.evaluator()
    widest = K.simd_path()
    try:
        bounds = []
        for path in K.simd_paths():
            K.set_simd_path(path)
            bounds.append(lower_bound(ev, wide.candidates, clusters=clusters, iterations=5))
    finally:
        K.set_simd_path(widest)
    for b in bounds[1:]:
        same_bound(bounds[0], b)


def test_no_candidates_take_the_evaluators_own(wide):
    ev = wide.evaluator()
    with pytest.raises(ValueError, match="set_candidates"):
        lower_bound(ev)
    ev.set_candidates(wide.candidates)
    same_bound(lower_bound(ev, iterations=2), lower_bound(ev, wide.candidates, iterations=2))


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_an_empty_list_holds_a_qubit_at_its_frequency(grids, clusters):
    p = grids["2x3"]
    ev = p.evaluator()
    held = [c if k != 2 else [] for k, c in enumerate(p.candidates)]
    pinned = [c if k != 2 else [p.best[2]] for k, c in enumerate(p.candidates)]
    same_bound(lower_bound(ev, held, clusters=clusters), lower_bound(ev, pinned, clusters=clusters))
    assert lower_bound(ev, held, clusters=clusters).loss <= p.loss


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_the_bound_follows_the_evaluators_present_rules(trees, clusters):
    ruled, _ = trees["path exclusions"]
    free, _ = trees["path"]
    ev = ruled.evaluator()
    with_rules = lower_bound(ev, ruled.candidates, clusters=clusters)
    ev.set_exclusions(np.empty((0, 4)))
    without = lower_bound(ev, ruled.candidates, clusters=clusters)
    same_bound(without, lower_bound(free.evaluator(), free.candidates, clusters=clusters))
    # Where the relaxation is exact, rules that bind raise the bound.
    assert ruled.loss > free.loss
    assert with_rules.loss > without.loss


def continued(ev, candidates, clusters, budgets, bound=None):
    """The bounds of calls each continuing from the state of the one before."""
    out = [bound or lower_bound(ev, candidates, clusters=clusters)]
    for budget in budgets:
        out.append(lower_bound(ev, candidates, clusters=clusters, iterations=budget,
                               state=out[-1].state))
    return out


@pytest.mark.parametrize("clusters", RELAXATIONS)
@pytest.mark.parametrize("name", ["2x2", "2x3", "2x3 exclusions", "3x3 missing corners and centre"])
def test_a_state_continues_the_ascent(grids, name, clusters):
    """From a converged call as from a short one, a continued call never reports less."""
    p = grids[name]
    ev = p.evaluator()
    for bounds in (continued(ev, p.candidates, clusters, [1, 2, 5, 17, 64]),
                   continued(ev, p.candidates, clusters, [1, 1, 1],
                             lower_bound(ev, p.candidates, clusters=clusters, iterations=1))):
        losses = [b.loss for b in bounds]
        assert losses == sorted(losses), np.diff(losses)
        assert losses[-1] <= p.loss


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_a_state_continues_on_a_larger_chip(wide, clusters):
    bounds = continued(wide.evaluator(), wide.candidates, clusters, [2, 2, 50],
                       lower_bound(wide.evaluator(), wide.candidates, clusters=clusters,
                                   iterations=1))
    losses = [b.loss for b in bounds]
    assert losses == sorted(losses) and losses[-1] <= wide.losses.min()


def test_a_time_budget_gives_a_valid_bound(wide):
    b = lower_bound(wide.evaluator(), wide.candidates, seconds=0.05)
    assert 0 < b.loss <= wide.losses.min() and b.seconds > 0


@pytest.mark.parametrize("clusters", RELAXATIONS)
def test_a_token_set_beforehand_ends_the_ascent_at_once(wide, clusters):
    stop = K.StopToken()
    stop.set()
    b = lower_bound(wide.evaluator(), wide.candidates, clusters=clusters, stop=stop)
    assert b.iterations <= 1 and not b.converged
    assert b.loss <= wide.losses.min() and len(b.history) >= 1
    assert stop.is_set()


def test_a_token_set_from_another_thread_ends_the_ascent(wide):
    stop = K.StopToken()
    timer = threading.Timer(0.2, stop.set)
    timer.start()
    # The triangles of this chip take the longest to converge.
    b = lower_bound(wide.evaluator(), wide.candidates, clusters="triangles", stop=stop)
    timer.join()
    assert b.loss <= wide.losses.min()


def test_a_busy_evaluator_refuses_the_bound(wide):
    ev = wide.evaluator()
    ev.set_candidates(wide.candidates)
    stop = K.StopToken()
    order = np.tile(np.arange(wide.n), 10**5)
    worker = running(ev, lambda: ev.sweep(order, 1e-4, 3, stop=stop))
    try:
        with pytest.raises(RuntimeError, match="running a search in another thread"):
            lower_bound(ev, iterations=1)
    finally:
        stop.set()
        worker.join()


# ---------------------------------------------------------------- errors


ERRORS = [
    # (id, keyword arguments, error, message)
    ("seconds 0", {"seconds": 0.0}, ValueError, "seconds"),
    ("seconds negative", {"seconds": -1.0}, ValueError, "seconds"),
    ("seconds nan", {"seconds": math.nan}, ValueError, "seconds"),
    ("iterations 0", {"iterations": 0}, ValueError, "iterations"),
    ("iterations negative", {"iterations": -2}, ValueError, "iterations"),
    ("unknown clusters", {"clusters": "bogus"}, ValueError, "clusters = 'bogus'"),
    ("threads negative", {"threads": -1}, ValueError, "threads"),
    ("too few lists", {"candidates": lambda p: p.candidates[:-1]}, ValueError,
     "candidates holds 5 lists"),
    ("too many lists", {"candidates": lambda p: p.candidates + [p.candidates[0]]}, ValueError,
     "candidates holds 7 lists"),
    ("nan candidate", {"candidates": lambda p: [[math.nan]] + p.candidates[1:]}, ValueError,
     "finite"),
    ("two-dimensional list", {"candidates": lambda p: [np.ones((2, 2))] + p.candidates[1:]},
     ValueError, "one-dimensional"),
    ("seconds infinite", {"seconds": math.inf}, ValueError, "seconds"),
    ("candidates a number", {"candidates": 3}, ValueError, "sequence of lists"),
    ("candidates not numbers", {"candidates": lambda p: [["a"]] * 6}, ValueError, "numbers"),
    ("clusters not a string", {"clusters": 3}, TypeError, INCOMPATIBLE),
    ("threads not whole", {"threads": 1.5}, TypeError, INCOMPATIBLE),
    ("iterations not whole", {"iterations": 1.5}, TypeError, "iterations must be a whole"),
    ("iterations a bool", {"iterations": True}, TypeError, "iterations must be a whole"),
    ("seconds a string", {"seconds": "1"}, TypeError, "seconds must be a number"),
    ("stop not a token", {"stop": object()}, TypeError, INCOMPATIBLE),
    ("state not a state", {"state": 5}, TypeError, INCOMPATIBLE),
    ("incumbent too short", {"incumbent": lambda p: p.best[:-1]}, ValueError,
     "incumbent holds 5 frequencies"),
    ("incumbent off the candidates", {"incumbent": lambda p: p.best + 0.5}, ValueError,
     "not among its candidates"),
    ("region out of range", {"region": [0, 6]}, ValueError, "region holds 6"),
    ("region repeated", {"region": [1, 1]}, ValueError, "region holds 1"),
    ("region not whole", {"region": [0.5]}, ValueError, "region holds 0.5"),
    ("region empty", {"region": []}, ValueError, "region is empty"),
    ("region with an incumbent", {"region": [0], "incumbent": lambda p: p.best}, ValueError,
     "give one or the other"),
]


@pytest.mark.parametrize("options, error, message", [e[1:] for e in ERRORS],
                         ids=[e[0] for e in ERRORS])
def test_bad_arguments_raise_and_change_nothing(grids, options, error, message):
    p = grids["2x3"]
    ev = p.evaluator()
    options = {k: v(p) if callable(v) else v for k, v in options.items()}
    candidates = options.pop("candidates", p.candidates)
    with pytest.raises(error, match=re.escape(message)):
        lower_bound(ev, candidates, **options)
    assert np.array_equal(ev.frequencies, p.best) and ev.total == p.total


def off_qubit(p):
    """An evaluator whose qubit 0 has no frequency, and candidates holding that qubit."""
    start = p.best.copy()
    start[0] = -1.0
    return K.SingleQubitEvaluator(p.chip, start), [[]] + p.candidates[1:]


def state_of(ev, candidates, clusters="quads"):
    return lower_bound(ev, candidates, clusters=clusters, iterations=1).state


PROBLEM_ERRORS = [
    # (id, call of (problem, its evaluator, a tree problem), error, message)
    ("a chip for the evaluator", lambda p, ev, t: lower_bound(p.chip, p.candidates), TypeError,
     INCOMPATIBLE),
    ("no evaluator", lambda p, ev, t: lower_bound(None, p.candidates), TypeError, INCOMPATIBLE),
    ("nothing to hold a qubit at", lambda p, ev, t: lower_bound(*off_qubit(p)), ValueError,
     "no frequency to be held at"),
    ("a state of other candidates",
     lambda p, ev, t: lower_bound(ev, p.candidates, state=state_of(
         ev, [c[1:] if k == 0 else c for k, c in enumerate(p.candidates)])),
     ValueError, ANOTHER),
    ("a state of other clusters",
     lambda p, ev, t: lower_bound(ev, p.candidates, clusters="none",
                                  state=state_of(ev, p.candidates)),
     ValueError, ANOTHER),
    ("a state of other rules",
     lambda p, ev, t: (ev.set_exclusions([[0, 1, 0.0, 1.0]]),
                       lower_bound(ev, p.candidates, state=state_of(p.evaluator(),
                                                                     p.candidates))),
     ValueError, ANOTHER),
    ("a state of another chip",
     lambda p, ev, t: lower_bound(ev, p.candidates,
                                  state=state_of(t.evaluator(), t.candidates)),
     ValueError, ANOTHER),
]


@pytest.mark.parametrize("call, error, message", [e[1:] for e in PROBLEM_ERRORS],
                         ids=[e[0] for e in PROBLEM_ERRORS])
def test_bad_problems_raise(grids, trees, call, error, message):
    p = grids["2x3"]
    ev = p.evaluator()
    with pytest.raises(error, match=re.escape(message)):
        call(p, ev, trees["1x2 pair"][0])
    assert np.array_equal(ev.frequencies, p.best) and ev.total == p.total


def test_a_stale_evaluator_raises(chip_files):
    chip = K.ChipError(2, 3)
    files = chip_files(2, 3)
    chip.load_file(*files)
    candidates = spread(chip, 3)
    ev = K.SingleQubitEvaluator(chip, [c[0] for c in candidates])
    ev.set_candidates(candidates)
    state = lower_bound(ev, iterations=1).state
    chip.load_file(*files)
    for call in (lambda: lower_bound(ev), lambda: lower_bound(ev, candidates),
                 lambda: lower_bound(ev, candidates, state=state)):
        with pytest.raises(RuntimeError, match=STALE):
            call()
    # The state of the chip as it was belongs to another problem.
    fresh = K.SingleQubitEvaluator(chip, [c[0] for c in candidates])
    with pytest.raises(ValueError, match=ANOTHER):
        lower_bound(fresh, candidates, state=state)


# ---------------------------------------------------------------- incumbents and regions


@pytest.mark.parametrize("clusters", RELAXATIONS)
@pytest.mark.parametrize("name", ["2x3", "2x3 exclusions", "3x3 missing corners and centre"])
def test_an_incumbent_keeps_the_bound_below_the_optimum(grids, name, clusters):
    # The optimum itself is the strongest incumbent: whatever it takes out, the bound stays at
    # or below it, and no weaker than without one.
    p = grids[name]
    ev = p.evaluator()
    plain = lower_bound(ev, p.candidates, clusters=clusters, iterations=64)
    b = lower_bound(ev, p.candidates, clusters=clusters, iterations=64, incumbent=p.best)
    assert_valid(b, p)
    assert b.loss >= plain.loss
    assert b.labels <= plain.labels


def test_an_incumbent_that_breaks_a_rule_is_refused(grids):
    p = grids["2x3 exclusions"]
    k, other, offset, _ = p.rules[0]
    broken = p.best.copy()
    near = [c for c in p.candidates[int(k)] if abs(c - (broken[int(other)] + offset)) < p.rules[0][3]]
    assert near, "the rule's qubit has a candidate inside its gap"
    broken[int(k)] = near[0]
    with pytest.raises(ValueError, match="breaks an exclusion rule"):
        lower_bound(p.evaluator(), p.candidates, incumbent=broken)


@pytest.mark.parametrize("clusters", RELAXATIONS)
@pytest.mark.parametrize("name", ["2x3", "2x3 exclusions", "3x3 missing corners and centre"])
def test_regions_that_partition_the_qubits_add_up_to_a_bound(grids, name, clusters):
    p = grids[name]
    ev = p.evaluator()
    whole = lower_bound(ev, p.candidates, clusters="none", iterations=1)
    parts = [list(range(0, p.n, 2)), list(range(1, p.n, 2))]
    bounds = [lower_bound(ev, p.candidates, clusters=clusters, region=r) for r in parts]
    # Each pair belongs to the region of its lower index: the regions' pairs are the chip's.
    assert sum(b.pairs for b in bounds) == whole.pairs
    total = math.nextafter(math.fsum(b.total for b in bounds), -math.inf)
    assert total <= p.total
    assert total / p.n <= p.loss
    for b in bounds:
        assert b.loss == b.total / p.n
