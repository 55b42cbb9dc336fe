"""Progress bars: tqdm's when it is installed (the package's `allocate` extra), otherwise none,
so that the search runs the same without it. tqdm.auto picks the bar: a widget in a notebook,
text on standard error elsewhere."""
from __future__ import annotations

import importlib.util
from typing import Any, Protocol


class Bar(Protocol):
    def update(self, n: float = 1) -> Any: ...
    def set_postfix_str(self, s: str = "", refresh: bool = True) -> Any: ...
    def close(self) -> Any: ...


class _Silent:
    """What a bar does when there is nothing to show it with."""

    def update(self, n: float = 1) -> None:
        pass

    def set_postfix_str(self, s: str = "", refresh: bool = True) -> None:
        pass

    def close(self) -> None:
        pass


def available() -> bool:
    return importlib.util.find_spec("tqdm") is not None


def bar(*, total: float, desc: str, unit: str, show: bool, position: int = 0) -> Bar:
    """A bar counting `total` units, with the time left, on line `position` (bars of work that
    runs side by side take a line each); silent unless `show` and tqdm is there."""
    if not show or not available():
        return _Silent()
    from tqdm.auto import tqdm

    return tqdm(total=total, desc=desc, unit=unit, mininterval=0.5, leave=True,
                dynamic_ncols=True, position=position)
