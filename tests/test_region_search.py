"""The search by regions: plans whose regions of one colour share no term and no rule (checked
against deltas and the chip's data), region sweeps that leave the full model's loss and give one
result on any number of threads and SIMD path, recombination region by region, and the annealer
and the allocator searching a small chip by regions."""

import pickle

import numpy as np
import pytest

import KestrineCore as K
import kestrine_allocator as KA
from conftest import generate_chip
from kestrine_allocator import api, regions, search
from kestrine_allocator.constraints import breaks_rows
from test_lower_bound import PARAMS
from test_search_kernels import running

SIDE = 3  # tiles of 3 x 3 cut the small chips into several regions of several colours
HOT = 2e-3  # well above the changes of loss of a step: most steps move
WARM = 1e-4
BUSY = "This evaluator is running a search in another thread: wait for it to return."
STALE = "loaded or assembled again"
REPLAN = "made for another evaluator, or before its exclusion rules"
# Chips made by the generator: (shape, seed, options).
GENERATED = {
    "8x8": ("8x8", 3, ("--missing", "0.05", "--unusable-couplers", "0.1")),
    "6x10": ("6x10", 4, ("--missing", "0.05", "--unusable-couplers", "0.1")),
    "6x6 raising": ("6x6", 5, ("--raising",)),
}
DEFECTS = ["8x8", "6x10"]


def load(files, shape):
    H, W = map(int, shape.split("x"))
    chip = K.ChipError(H, W)
    chip.load_file(*files)
    return chip


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("region_chips")
    return {name: (generate_chip(tmp / name.replace(" ", "_"), shape, seed, *extra), shape)
            for name, (shape, seed, extra) in GENERATED.items()}


@pytest.fixture(scope="module")
def chips(files):
    was = K.profiler_enabled()
    K.set_profiler_enabled(False)
    yield {name: load(*pair) for name, pair in files.items()}
    K.set_profiler_enabled(was)


def used(chip):
    return [i for i, q in enumerate(chip.qubits) if q.used]


def allowed(chip):
    return [np.array(q.allow_freq) for q in chip.qubits if q.used]


def evaluator(chip, seed, params=(), rules=None):
    """An evaluator at a random allowed assignment the model accepts (and `rules` keep), with
    the allowed frequencies as its candidates."""
    allow = allowed(chip)
    rng = np.random.default_rng(seed)
    wanted = np.array([a[rng.integers(len(a))] for a in allow])
    ev, _, _ = search.accepted_evaluator(chip, used(chip), allow, wanted, rng, params, rules)
    ev.set_candidates(allow)
    return ev


def fresh(chip, freqs, params=()):
    return K.SingleQubitEvaluator(chip, freqs, list(params)).loss


def tile_plan(ev, chip, side=SIDE, offset=(0, 0)):
    return regions.plan(ev, chip, side, offset)


def swept(ev, plan, sweeps=4, temperature=WARM, seed=1, **options):
    for s in range(sweeps):
        ev.sweep_regions(plan, temperature, seed, counter=s, **options)
    return ev


def neighbour_rows(chip, gap):
    """Rules keeping nearest and diagonal neighbours `gap` apart, both ways, by used index."""
    index = {g: k for k, g in enumerate(used(chip))}
    rows = []
    for g, k in index.items():
        r, c = chip.qubit_idx_to_pos(g)
        for rr, cc in chip.get_neighbors(r, c) + chip.get_neighbors_distance_sqrt2(r, c):
            h = chip.qubit_idx(rr, cc)
            if h in index:
                rows.append([k, index[h], 0.0, gap])
    return np.array(rows, dtype=float)


def term_partners(chip):
    """For each used qubit, the used qubits it shares a model term with, read from the chip's
    data: a crosstalk coefficient of 0.001 or more either way (a smaller one adds exactly 0), or
    a nearest, diagonal or second-nearest grid neighbour (the residual terms)."""
    qubits, us = chip.qubits, used(chip)
    index = {g: k for k, g in enumerate(us)}
    xy = [q.xy_crosstalk for q in qubits]
    out = [set() for _ in us]
    for k, g in enumerate(us):
        for h, j in index.items():
            if h != g and (xy[g][h] >= 0.001 or xy[h][g] >= 0.001):
                out[k].add(j)
        r, c = chip.qubit_idx_to_pos(g)
        for rr, cc in (chip.get_neighbors(r, c) + chip.get_neighbors_distance_sqrt2(r, c)
                       + chip.get_neighbors_distance_2(r, c)):
            if chip.qubit_idx(rr, cc) in index:
                out[k].add(index[chip.qubit_idx(rr, cc)])
    return out


def delta_reach(ev, allow, values=5):
    """reach[o, i]: some move of qubit o (to one of `values` of its allowed frequencies) changes
    some delta of qubit i over its allowed frequencies. Leaves the evaluator as it was."""
    n, freqs = len(allow), ev.frequencies
    base = [ev.deltas(i, allow[i]) for i in range(n)]
    reach = np.zeros((n, n), dtype=bool)
    for o in range(n):
        for v in allow[o][::max(1, len(allow[o]) // values)]:
            ev.commit(o, float(v))
            reach[o] |= [not np.array_equal(ev.deltas(i, allow[i]), base[i], equal_nan=True)
                         for i in range(n)]
        ev.commit(o, float(freqs[o]))
    reach[np.diag_indices(n)] = False
    assert np.array_equal(ev.frequencies, freqs)
    return reach


def scattered(n, seed, count=5, share=0.7):
    """`count` regions of random used qubits covering about `share` of them; the rest held."""
    rng = np.random.default_rng(seed)
    picked = rng.permutation(n)[:round(share * n)]
    return [np.sort(part) for part in np.array_split(picked, count)]


# ------------------------------------------------------------------------------- the plan --


@pytest.mark.parametrize("name", DEFECTS)
@pytest.mark.parametrize("cut", ["tiles", "shifted tiles", "scattered"])
def test_a_plan_holds_its_regions_coloured_greedily(chips, name, cut):
    chip = chips[name]
    ev = evaluator(chip, 1)
    n = len(ev.frequencies)
    given = {"tiles": regions.tiles(chip, SIDE), "shifted tiles": regions.tiles(chip, 4, (2, 1)),
             "scattered": scattered(n, 2)}[cut]
    plan = K.RegionPlan(ev, [list(r) for r in given])
    assert len(plan.regions) == len(given)
    for got, want in zip(plan.regions, given):
        assert got.dtype == np.int64 and np.array_equal(got, want)
    colours = plan.colours
    assert colours.dtype == np.int64 and plan.colour_count == colours.max() + 1
    # Each region takes the lowest colour no region before it that it meets has.
    for r in range(len(given)):
        met = {int(colours[s]) for s in range(r) if np.isin(given[s], plan.border(r)).any()}
        assert colours[r] == min(set(range(len(given) + 1)) - met)
    covered = sum(len(r) for r in given)
    assert repr(plan) == (f"<KestrineCore.RegionPlan {len(given)} regions of {covered} of {n} "
                          f"used qubits, {plan.colour_count} colours>")
    assert plan.colour_count > 1


@pytest.mark.parametrize("name", DEFECTS)
def test_regions_of_one_colour_share_no_term(chips, name):
    chip = chips[name]
    ev = evaluator(chip, 1)
    plan = tile_plan(ev, chip)
    reach = delta_reach(ev, allowed(chip))
    assert reach.sum() > 2 * len(reach)  # qubits do reach others: the check below can fail
    partners = term_partners(chip)
    colours = plan.colours
    for a, ra in enumerate(plan.regions):
        for b, rb in enumerate(plan.regions):
            if a != b and colours[a] == colours[b]:
                assert not reach[np.ix_(ra, rb)].any(), (a, b)
        # The border: exactly the qubits outside the region that share a term with it; every
        # qubit whose move changes a delta of the region is among them.
        inside = set(ra.tolist())
        border = set().union(*(partners[k] for k in ra)) - inside
        assert plan.border(a).tolist() == sorted(border)
        assert set(np.flatnonzero(reach[:, ra].any(axis=1))) - inside <= border


def test_an_exclusion_rule_parts_the_colours_of_its_regions(chips):
    chip = chips["8x8"]
    ev = evaluator(chip, 1)
    plan = tile_plan(ev, chip)
    colours = plan.colours
    a, b = next((a, b) for a in range(len(colours)) for b in range(a + 1, len(colours))
                if colours[a] == colours[b])
    i, j = int(plan.regions[a][0]), int(plan.regions[b][-1])
    assert j not in plan.border(a)
    ev.set_exclusions([[i, j, 0.0, 50.0]])
    ruled = tile_plan(ev, chip)
    assert ruled.colours[a] != ruled.colours[b]
    assert j in ruled.border(a) and i in ruled.border(b)
    for r in range(len(colours)):
        if r not in (a, b):
            assert np.array_equal(ruled.border(r), plan.border(r))


PLAN_CASES = [
    ("out of range", lambda ev, other, n: K.RegionPlan(ev, [[0, n]]), ValueError, "outside"),
    ("negative", lambda ev, other, n: K.RegionPlan(ev, [[1], [-1]]), ValueError,
     "whole indices"),
    ("not whole", lambda ev, other, n: K.RegionPlan(ev, [[0.5]]), ValueError, "whole indices"),
    ("NaN", lambda ev, other, n: K.RegionPlan(ev, [[np.nan]]), ValueError, "whole indices"),
    ("in two regions", lambda ev, other, n: K.RegionPlan(ev, [[0, 1], [2, 1]]), ValueError,
     "Used qubit 1 is in region 0 and in region 1"),
    ("not a sequence", lambda ev, other, n: K.RegionPlan(ev, 3), ValueError, "sequence"),
    ("a str", lambda ev, other, n: K.RegionPlan(ev, "012"), ValueError, "sequence"),
    ("a generator", lambda ev, other, n: K.RegionPlan(ev, ([k] for k in range(3))),
     ValueError, "sequence"),
    ("a region of lists", lambda ev, other, n: K.RegionPlan(ev, [[[0, 1]]]), ValueError,
     "one-dimensional"),
    ("border past the end", lambda ev, other, n: K.RegionPlan(ev, [[0], [1]]).border(2),
     IndexError, "region 2 is out of range: the plan has 2 regions"),
    ("border negative", lambda ev, other, n: K.RegionPlan(ev, [[0]]).border(-1), IndexError,
     "out of range"),
    ("another evaluator's",
     lambda ev, other, n: other.sweep_regions(K.RegionPlan(ev, [[0]]), WARM, 1), ValueError,
     REPLAN),
    ("another evaluator's, to recombine",
     lambda ev, other, n: other.recombine(K.RegionPlan(ev, [[0]]), other.frequencies[None]),
     ValueError, REPLAN),
]


@pytest.fixture(scope="module")
def twins(chips):
    """Two evaluators of one chip at one assignment, with candidates."""
    chip = chips["6x10"]
    ev = evaluator(chip, 1)
    other = K.SingleQubitEvaluator(chip, ev.frequencies)
    other.set_candidates(allowed(chip))
    return ev, other


@pytest.mark.parametrize("call, error, match", [c[1:] for c in PLAN_CASES],
                         ids=[c[0] for c in PLAN_CASES])
def test_bad_plans_are_refused(twins, call, error, match):
    ev, other = twins
    before = ev.frequencies, other.frequencies, ev.total, other.total
    with pytest.raises(error, match=match):
        call(ev, other, len(before[0]))
    after = ev.frequencies, other.frequencies, ev.total, other.total
    assert all(np.array_equal(a, b) for a, b in zip(before, after))


def test_a_plan_cannot_be_pickled(twins):
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(K.RegionPlan(twins[0], [[0]]))


def test_a_plan_serves_until_the_rules_are_set_again(chips):
    chip = chips["6x10"]
    ev = evaluator(chip, 1)
    plan = tile_plan(ev, chip)
    before = ev.frequencies
    ev.set_exclusions(np.empty((0, 4)))  # the same (no) rules, set again
    for call in (lambda: ev.sweep_regions(plan, WARM, 1), lambda: ev.recombine(plan, [before])):
        with pytest.raises(ValueError, match=REPLAN):
            call()
    assert np.array_equal(ev.frequencies, before)
    assert ev.sweep_regions(tile_plan(ev, chip), WARM, 1) > 0


def test_a_stale_evaluator_plans_and_searches_nothing(files):
    chip = load(*files["6x10"])
    ev = evaluator(chip, 1)
    plan, parents = tile_plan(ev, chip), ev.frequencies[None]
    chip.load_file(*files["6x10"][0])
    for call in (lambda: K.RegionPlan(ev, [[0]]), lambda: ev.sweep_regions(plan, WARM, 1),
                 lambda: ev.recombine(plan, parents)):
        with pytest.raises(RuntimeError, match=STALE):
            call()


# ---------------------------------------------------------------------- region sweeps --


@pytest.mark.parametrize("params", [(), PARAMS], ids=["default", "params"])
@pytest.mark.parametrize("name", list(GENERATED))
def test_region_sweeps_are_exact_and_the_same_on_any_threads(chips, name, params):
    chip = chips[name]
    results = {}
    for threads in (1, 2, 3, 8):
        ev = evaluator(chip, 3, params)
        plan = tile_plan(ev, chip)
        moves = [ev.sweep_regions(plan, WARM, 7, counter=s, stride=2, limit=40, threads=threads)
                 for s in range(4)]
        results[threads] = ev.frequencies, ev.total, moves
        assert ev.loss == fresh(chip, ev.frequencies, params)
    first = results[1]
    assert sum(first[2]) > 0
    for freqs, total, moves in results.values():
        assert np.array_equal(freqs, first[0]) and total == first[1] and moves == first[2]


def test_region_sweeps_are_the_same_on_every_simd_path(chips):
    chip = chips["8x8"]
    saved = K.simd_path()
    results = []
    try:
        for path in K.simd_paths():
            K.set_simd_path(path)
            ev = evaluator(chip, 4)
            results.append(swept(ev, tile_plan(ev, chip), threads=2).frequencies)
    finally:
        K.set_simd_path(saved)
    for freqs in results[1:]:
        assert np.array_equal(freqs, results[0])


def test_only_the_regions_qubits_with_candidates_move(chips):
    chip = chips["6x10"]
    ev = evaluator(chip, 5)
    allow = allowed(chip)
    n = len(allow)
    given = scattered(n, 6)
    pinned = {int(r[0]) for r in given}  # in a region, but without candidates
    ev.set_candidates([np.empty(0) if k in pinned else a for k, a in enumerate(allow)])
    plan = K.RegionPlan(ev, given)
    before = ev.frequencies
    swept(ev, plan, sweeps=3, temperature=HOT, threads=2)
    movable = set(np.concatenate(given).tolist()) - pinned
    moved = set(np.flatnonzero(ev.frequencies != before).tolist())
    assert moved <= movable and len(moved) > len(movable) // 2
    assert ev.loss == fresh(chip, ev.frequencies)


def test_region_sweeps_never_break_an_exclusion_rule(chips):
    chip = chips["8x8"]
    rules = neighbour_rows(chip, 40.0)
    free = evaluator(chip, 6)
    swept(free, tile_plan(free, chip), sweeps=3, temperature=HOT)
    assert breaks_rows(free.frequencies, rules)[0]  # without the rules, sweeps break them
    ev = evaluator(chip, 6, rules=rules)
    plan = tile_plan(ev, chip)
    assert not breaks_rows(ev.frequencies, rules)[0]
    for s in range(3):
        ev.sweep_regions(plan, HOT, 1, counter=s, threads=2)
        assert not breaks_rows(ev.frequencies, rules)[0]
    assert ev.loss == fresh(chip, ev.frequencies)


def test_at_temperature_zero_the_loss_never_rises(chips):
    chip = chips["8x8"]
    ev = evaluator(chip, 7)
    plan = tile_plan(ev, chip)
    losses = [ev.loss]
    for s in range(8):
        ev.sweep_regions(plan, 0.0, 3, counter=s, threads=2)
        losses.append(ev.loss)
    assert all(b <= a for a, b in zip(losses, losses[1:])) and losses[-1] < losses[0]


@pytest.mark.parametrize("seed, counter, same", [(1, 0, True), (1, 1, False), (2, 0, False)],
                         ids=["same arguments", "another counter", "another seed"])
def test_the_draws_follow_seed_and_counter(chips, seed, counter, same):
    chip = chips["6x10"]
    runs = []
    for s, c in ((1, 0), (seed, counter)):
        ev = evaluator(chip, 8)
        ev.sweep_regions(tile_plan(ev, chip), HOT, s, counter=c)
        runs.append(ev.frequencies)
    assert np.array_equal(runs[0], runs[1]) == same


def test_a_set_stop_token_stops_before_the_first_step(chips):
    chip = chips["6x10"]
    ev = evaluator(chip, 9)
    plan = tile_plan(ev, chip)
    before = ev.frequencies, ev.total
    token = K.StopToken()
    token.set()
    assert ev.sweep_regions(plan, HOT, 1, threads=2, stop=token) == 0
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]


SWEEP_CASES = [
    # (case, temperature, options, with candidates, message)
    ("negative temperature", -1.0, {}, True, "temperature"),
    ("NaN temperature", float("nan"), {}, True, "temperature"),
    ("stride 0", HOT, {"stride": 0}, True, "stride"),
    ("limit -1", HOT, {"limit": -1}, True, "limit"),
    ("threads -1", HOT, {"threads": -1}, True, "threads"),
    ("no candidates", HOT, {}, False, "set_candidates"),
]


@pytest.mark.parametrize("temperature, options, candidates, match", [c[1:] for c in SWEEP_CASES],
                         ids=[c[0] for c in SWEEP_CASES])
def test_bad_sweep_arguments_change_nothing(chips, temperature, options, candidates, match):
    chip = chips["6x10"]
    ev = evaluator(chip, 10)
    if not candidates:
        ev = K.SingleQubitEvaluator(chip, ev.frequencies)
    plan = tile_plan(ev, chip)
    before = ev.frequencies, ev.total
    with pytest.raises(ValueError, match=match):
        ev.sweep_regions(plan, temperature, 1, **{"threads": 2, **options})
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]


def test_a_busy_evaluator_refuses_other_calls(chips):
    chip = chips["8x8"]
    ev = evaluator(chip, 11)
    # Thousands of candidates per qubit: one sweep takes a good part of a second.
    ev.set_candidates([np.linspace(a.min(), a.max(), 20000) for a in allowed(chip)])
    plan = tile_plan(ev, chip)
    parents = ev.frequencies[None]
    token = K.StopToken()
    worker = running(ev, lambda: ev.sweep_regions(plan, WARM, 1, threads=2, stop=token))
    calls = {
        "loss": lambda: ev.loss,
        "plan": lambda: K.RegionPlan(ev, [[0]]),
        "sweep_regions": lambda: ev.sweep_regions(plan, WARM, 2),
        "recombine": lambda: ev.recombine(plan, parents),
        "sweep": lambda: ev.sweep([0], WARM, 1),
    }
    refused = {}
    for name, call in calls.items():
        try:
            call()
            refused[name] = "returned"
        except RuntimeError as e:
            refused[name] = str(e)
    token.set()
    worker.join()
    assert refused == {name: BUSY for name in calls}
    assert ev.loss == fresh(chip, ev.frequencies)


# ---------------------------------------------------------------------- recombination --


def parents_of(chip, seeds):
    """Assignments the model accepts: a few swept hot (so that each fits some regions best),
    and one random start."""
    rows = []
    for seed in seeds:
        ev = evaluator(chip, seed)
        rows.append(swept(ev, tile_plan(ev, chip), sweeps=3, temperature=HOT,
                          seed=seed).frequencies)
    rows.append(evaluator(chip, 99).frequencies)
    return np.array(rows)


def loss_or_none(chip, freqs):
    """The loss of an assignment, or None where the model raises."""
    try:
        return fresh(chip, freqs)
    except RuntimeError:
        return None


@pytest.mark.parametrize("name", DEFECTS)
@pytest.mark.parametrize("cut", ["tiles", "shifted tiles", "scattered"])
def test_the_child_takes_the_best_parent_of_each_region_in_turn(chips, name, cut):
    chip = chips[name]
    parents = parents_of(chip, (1, 2, 3))
    losses = [fresh(chip, p) for p in parents]
    best = int(np.argmin(losses))
    ev = K.SingleQubitEvaluator(chip, parents[best])
    n = len(parents[0])
    given = {"tiles": regions.tiles(chip, SIDE), "shifted tiles": regions.tiles(chip, 4, (2, 1)),
             "scattered": scattered(n, 2)}[cut]
    plan = K.RegionPlan(ev, given)
    taken = ev.recombine(plan, parents)
    child = ev.frequencies
    assert taken.dtype == np.int64 and len(taken) == len(given)
    assert ev.loss == fresh(chip, child) and ev.loss <= losses[best]
    # Replayed region by region: each took the lowest loss of the parents there (to within the
    # rounding of whole sums), and the qubits in no region kept the evaluator's frequencies.
    state = parents[best].copy()
    for r, region in enumerate(given):
        trials = {}
        for p, row in enumerate(parents):
            trial = state.copy()
            trial[region] = row[region]
            trials[p] = loss_or_none(chip, trial)
        assert taken[r] >= 0 and trials[taken[r]] is not None
        assert trials[taken[r]] <= min(v for v in trials.values() if v is not None) * (1 + 1e-12)
        state[region] = parents[taken[r]][region]
    assert np.array_equal(child, state)
    assert len(set(taken.tolist())) > 1  # the child is a mixture: the test above can fail


def test_a_single_parent_equal_to_the_present_changes_nothing(chips):
    chip = chips["8x8"]
    ev = evaluator(chip, 12)
    plan = tile_plan(ev, chip)
    before = ev.frequencies, ev.total
    taken = ev.recombine(plan, before[0][None])
    assert np.array_equal(taken, np.zeros(len(plan.regions)))
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]


@pytest.mark.parametrize("direction", ["the region's rule", "the held qubit's rule"])
def test_a_parent_breaking_a_rule_across_the_border_is_passed_over(chips, direction):
    chip = chips["8x8"]
    start = evaluator(chip, 13).frequencies
    parent = evaluator(chip, 14).frequencies
    tiles = regions.tiles(chip, SIDE)
    held = int(tiles[-1][0])
    given = [t[t != held] for t in tiles]

    def child(rules):
        ev = K.SingleQubitEvaluator(chip, start)
        if rules is not None:
            ev.set_exclusions(rules)
        taken = ev.recombine(K.RegionPlan(ev, given), parent[None])
        return taken, ev.frequencies

    # Alone, the parent gives every region its frequencies; a region passed over keeps its own.
    free_taken, _ = child(None)
    assert (free_taken == 0).all()
    r = 1
    a = next(int(k) for k in given[r] if abs(parent[k] - start[k]) >= 1)
    # The rule excludes the parent's frequency of a beside the held qubit's.
    offset = parent[a] - start[held]
    row = [a, held, offset, 0.5] if direction == "the region's rule" else [held, a, -offset, 0.5]
    rules = np.array([row])
    assert not breaks_rows(start, rules)[0]
    taken, freqs = child(rules)
    assert taken[r] == -1 and np.array_equal(freqs[given[r]], start[given[r]])
    assert np.array_equal(np.delete(taken, r), np.delete(free_taken, r))
    assert not breaks_rows(freqs, rules)[0]


def test_a_parent_at_which_a_term_raises_is_passed_over(chips):
    chip = chips["6x6 raising"]
    # q25 is charged for the drive of q19 beyond the table: the model raises when
    # f(q19) - f(q25) lies in (-500, 300].
    charged, driver = KA.qindex("q25"), KA.qindex("q19")
    index = {g: k for k, g in enumerate(used(chip))}
    c, d = index[charged], index[driver]
    start = evaluator(chip, 15).frequencies
    good = evaluator(chip, 16).frequencies
    raising = good.copy()
    raising[c], raising[d] = allowed(chip)[c].max(), allowed(chip)[d].min()
    assert -500 < raising[d] - raising[c] <= 300
    with pytest.raises(RuntimeError):
        fresh(chip, raising)
    plan_regions = regions.tiles(chip, SIDE)
    r = next(r for r, t in enumerate(plan_regions) if c in t)
    assert d in plan_regions[r]
    # The region of the pair takes the good parent, never the one at which the term raises.
    for rows, want in (([good], 0), ([raising], -1), ([raising, good], 1)):
        ev = K.SingleQubitEvaluator(chip, start)
        taken = ev.recombine(K.RegionPlan(ev, plan_regions), np.array(rows))
        assert taken[r] == want
        assert ev.loss == fresh(chip, ev.frequencies)
        if want < 0:
            assert np.array_equal(ev.frequencies[plan_regions[r]], start[plan_regions[r]])


RECOMBINE_CASES = [
    ("wrong columns", lambda p: np.zeros((2, p.shape[1] + 1)), "two-dimensional"),
    ("one-dimensional", lambda p: p[0], "two-dimensional"),
    ("three-dimensional", lambda p: p[None], "two-dimensional"),
    ("NaN", lambda p: np.where(np.arange(p.shape[1]) == 3, np.nan, p), "finite"),
    ("inf", lambda p: np.where(np.arange(p.shape[1]) == 3, np.inf, p), "finite"),
    ("no rows", lambda p: p[:0], "no assignment"),
]


@pytest.mark.parametrize("make, match", [c[1:] for c in RECOMBINE_CASES],
                         ids=[c[0] for c in RECOMBINE_CASES])
def test_bad_parents_change_nothing(chips, make, match):
    chip = chips["6x10"]
    ev = evaluator(chip, 17)
    plan = tile_plan(ev, chip)
    before = ev.frequencies, ev.total
    with pytest.raises(ValueError, match=match):
        ev.recombine(plan, make(np.array([before[0], before[0] + 1.0])))
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]


# ------------------------------------------------------ the annealer and the allocator --


@pytest.fixture
def small_tiles(monkeypatch):
    """The annealer cuts chips into 3 x 3 tiles instead of REGION_SIDE ones, so that a small
    chip has regions of several colours; returns the plans it makes."""
    made = []
    original = regions.plan

    def plan(ev, chip):
        made.append(original(ev, chip, SIDE))
        return made[-1]

    monkeypatch.setattr(regions, "plan", plan)
    return made


ANNEAL_CASES = ["plain", "free", "allowed", "exclusions"]


@pytest.mark.parametrize("case", ANNEAL_CASES)
def test_annealing_by_regions_is_exact_and_the_same_on_any_threads(chips, small_tiles, case):
    chip = chips["8x8"]
    us, allow = used(chip), allowed(chip)
    n = len(us)
    start = evaluator(chip, 18).frequencies
    options = {
        "plain": {},
        "free": {"start": start, "free": np.arange(n) % 3 == 0},
        "allowed": {"allowed": [a[::3] for a in allow]},
        "exclusions": {"exclusions": neighbour_rows(chip, 40.0)},
    }[case]
    found = [search.anneal_qubits(chip, us, np.random.default_rng(5), 40, None,
                                  schedule=search.LARGE, threads=threads, **options)
             for threads in (1, 2)]
    assert small_tiles and all(p.colour_count > 1 for p in small_tiles)
    assert found[0].freqs == found[1].freqs and found[0].loss == found[1].loss
    freqs = np.array(found[0].freqs)
    assert found[0].loss == fresh(chip, freqs) and found[0].loss < found[0].start_loss
    if case == "free":
        fixed = ~options["free"]
        assert np.array_equal(freqs[fixed], start[fixed])
    elif case == "allowed":
        assert all(f in a for f, a in zip(freqs, options["allowed"]))
    elif case == "exclusions":
        assert not breaks_rows(freqs, options["exclusions"])[0]


def test_the_allocator_on_a_large_schedule_is_the_same_on_any_threads(chips, small_tiles,
                                                                       monkeypatch):
    chip = chips["8x8"]
    monkeypatch.setattr(regions, "LARGE_QUBITS", 10)
    threads, anneal = [], search.anneal_qubits

    def annealing(*args, **options):
        threads.append(options["threads"])
        return anneal(*args, **options)

    monkeypatch.setattr(search, "anneal_qubits", annealing)
    results = []
    for cores in (1, 2):
        monkeypatch.setattr(api, "usable_cores", lambda cores=cores: cores)
        results.append(KA.allocate(chip, seed=3, sweeps=20, window=30, baseline_draws=2,
                                   workers=1))
    assert small_tiles and threads == [1, 2]  # the cores left over went to the sweeps
    one, two = results
    assert one.ok and one.qubits == two.qubits and one.couplers == two.couplers
    assert one.losses == two.losses
    freqs = np.array([one.qubits[KA.qname(i)] for i in used(chip)])
    assert one.losses.single_qubit == fresh(chip, freqs)
