#!/usr/bin/env python3
"""The allocation program run from the source tree: the same program as the installed command
kestrine-allocate (the package kestrine_allocator in python/). Try --help for the options."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from kestrine_allocator.cli import main  # noqa: E402  (needs the path above)

if __name__ == "__main__":
    sys.exit(main())
