"""python -m kestrine_allocator: the allocation program (see cli.py)."""
import sys

from .cli import main

sys.exit(main())
