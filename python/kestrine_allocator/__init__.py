"""Frequency allocation of superconducting quantum processors with KestrineCore.

    >>> from kestrine_allocator import allocate, sample_chip
    >>> result = allocate(sample_chip(), seed=3, workers=2)
    >>> result                      # the summary: losses, breakdown, worst qubits and couplers
    >>> result.save("allocation.json")

The command kestrine-allocate (or python -m kestrine_allocator) does the same from the shell."""
from .api import allocate, model_losses, random_baselines
from .chip import (AllocationError, Layout, load_chip, qindex, qname, sample_chip,
                   sample_paths)
from .picture import ChipView, draw_allocation, draw_chip, draw_search, save_picture
from .result import AllocationResult, Changes, Losses, Restart

__all__ = [
    "AllocationError", "AllocationResult", "Changes", "ChipView", "Layout", "Losses", "Restart",
    "allocate", "draw_allocation", "draw_chip", "draw_search", "load_chip", "model_losses",
    "qindex", "qname", "random_baselines", "sample_chip", "sample_paths", "save_picture",
]
