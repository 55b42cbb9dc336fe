"""The documentation: the link checker that scripts/build_docs.sh runs over the built site, and
the built site itself (docs/_build/html, written by that script before the test command runs
pytest): no broken link between its pages, every public name of the module and of the package
in the reference, every option of the command on its page, the tutorial executed."""
from __future__ import annotations

import argparse
import dataclasses
import importlib.util
import inspect
import re
import sys
from collections.abc import Callable
from pathlib import Path
from types import ModuleType

import pytest

import KestrineCore as K
import kestrine_allocator as KA
from kestrine_allocator.cli import build_parser

ROOT = Path(__file__).resolve().parents[1]
SITE = ROOT / "docs" / "_build" / "html"


def _load_checker() -> ModuleType:
    path = ROOT / "docs" / "_tools" / "check_links.py"
    spec = importlib.util.spec_from_file_location("check_links", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module          # dataclasses look their module up by name
    spec.loader.exec_module(module)
    return module


check_links = _load_checker()


@pytest.mark.parametrize("link, problem", [
    ("b.html", None),
    ("b.html#there", None),
    ("#here", None),
    ("sub/", None),
    ("sub/page.html#top", None),
    ("https://example.org/missing.html#nowhere", None),
    ("mailto:someone@example.org", None),
    ("missing.html", "no such file"),
    ("b.html#nowhere", "no anchor #nowhere"),
    ("#nowhere", "no anchor #nowhere"),
    ("sub/page.html#there", "no anchor #there"),
    ("../outside.html", "outside the site"),
    ("empty/", "a directory without index.html"),
], ids=lambda v: str(v))
def test_link_checker(tmp_path: Path, link: str, problem: str | None) -> None:
    (tmp_path / "sub").mkdir()
    (tmp_path / "empty").mkdir()
    (tmp_path / "outside.html").write_text("<p>not part of the site</p>")
    site = tmp_path / "site"
    site.mkdir()
    for directory in ("sub", "empty"):
        (site / directory).mkdir()
    (site / "index.html").write_text(f'<h1 id="here">A</h1><a href="{link}">link</a>')
    (site / "b.html").write_text('<section id="there"><a name="old"></a></section>')
    (site / "sub" / "index.html").write_text("<p>sub</p>")
    (site / "sub" / "page.html").write_text('<div id="top"></div>')
    found = check_links.broken_links(site)
    if problem is None:
        assert found == []
    else:
        assert found == [f"index.html: {link} ({problem})"]


@pytest.fixture(scope="module")
def site() -> Path:
    if not (SITE / "index.html").exists():
        pytest.skip("the documentation is not built: bash scripts/build_docs.sh")
    return SITE


def anchors(page: Path) -> set[str]:
    return set(check_links.read_page(page.read_text(encoding="utf-8")).anchors)


def test_no_broken_links(site: Path) -> None:
    assert check_links.broken_links(site) == []


def public(names: list[str]) -> list[str]:
    return [n for n in names if not n.startswith("_")]


def own_members(cls: type) -> list[str]:
    """The public names a class of the package defines itself (methods, properties, fields),
    not those it inherits from Python's own classes."""
    names = set(public(list(vars(cls))))
    if dataclasses.is_dataclass(cls):
        names.update(f.name for f in dataclasses.fields(cls))
    return sorted(public(list(names)))


def module_names() -> list[str]:
    """Every public name of the compiled module and every public member of its classes, as the
    reference's anchors spell them."""
    names = []
    for name in public(dir(K)):
        names.append(f"KestrineCore.{name}")
        if inspect.isclass(getattr(K, name)):
            names += [f"KestrineCore.{name}.{m}" for m in public(dir(getattr(K, name)))]
    return names


def package_names() -> list[str]:
    names = []
    for name in KA.__all__:
        names.append(f"kestrine_allocator.{name}")
        value = getattr(KA, name)
        if inspect.isclass(value) and not issubclass(value, BaseException):
            names += [f"kestrine_allocator.{name}.{m}" for m in own_members(value)]
    return names


@pytest.mark.parametrize("page, names", [
    ("reference/module.html", module_names),
    ("reference/python.html", package_names),
], ids=["KestrineCore", "kestrine_allocator"])
def test_reference_has_every_public_name(site: Path, page: str,
                                         names: Callable[[], list[str]]) -> None:
    documented = anchors(site / page)
    assert [name for name in names() if name not in documented] == []


def test_command_page_has_every_option(site: Path) -> None:
    text = (site / "reference" / "command.html").read_text(encoding="utf-8")
    options = [s for action in build_parser()._actions for s in action.option_strings
               if s.startswith("--") and not isinstance(action, argparse._HelpAction)]
    assert options and [o for o in options if o not in text] == []


def test_tutorial_was_executed(site: Path) -> None:
    text = (site / "tutorial.html").read_text(encoding="utf-8")
    outputs = re.findall(r'class="cell_output', text)
    assert len(outputs) >= 8                  # the notebook's cells that show something
    assert re.search(r'<img[^>]+src="[^"]*\.png"', text)      # the pictures
    assert "Traceback" not in text
