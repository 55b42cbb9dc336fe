"""Frequency allocation of superconducting quantum processors with KestrineCore.

    >>> from kestrine_allocator import allocate, sample_chip
    >>> result = allocate(sample_chip(), seed=3)
    >>> result                      # the summary: losses, breakdown, worst qubits and couplers
    >>> result.save("allocation.json")

The command kestrine-allocate (or python -m kestrine_allocator) does the same from the shell."""
from .api import allocate, model_losses, random_baselines
from .bound import CertifiedBound
from .chip import (AllocationError, AllocationTypeError, Layout, load_chip, qindex, qname,
                   sample_chip, sample_paths)
from .collisions import Collision, find_collisions
from .constraints import Band, Constraints, load_constraints
from .exports import package_version
from .front import draw_front, pareto_front
from .picture import ChipView, draw_allocation, draw_chip, draw_search, png_bytes, save_picture
from .result import AllocationResult, Changes, Losses, Restart
from .verify import check_result

__version__ = package_version()

__all__ = [
    "AllocationError", "AllocationResult", "AllocationTypeError", "Band", "CertifiedBound",
    "Changes", "ChipView",
    "check_result",
    "Collision", "Constraints", "Layout", "Losses", "Restart", "allocate", "draw_allocation",
    "draw_chip", "draw_front", "draw_search", "find_collisions", "load_chip",
    "load_constraints", "model_losses", "pareto_front", "png_bytes", "qindex", "qname",
    "random_baselines",
    "sample_chip", "sample_paths", "save_picture",
]
