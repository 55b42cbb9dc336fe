"""Checks the links between the pages of a built HTML site, offline: every relative href and
src must name a file of the site, and every #fragment an id (or a name) in the page it points
into. Links that leave the site (http:, https:, mailto:, data:, ...) are not followed.

    python docs/_tools/check_links.py docs/_build/html

Prints each broken link as PAGE: TARGET (why) and exits with status 1 when there is one."""
from __future__ import annotations

import sys
from dataclasses import dataclass, field
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

LINKING = {"a": "href", "link": "href", "img": "src", "script": "src", "iframe": "src",
           "source": "src"}


@dataclass
class Page:
    """What one HTML file offers (its ids) and where it points (its links)."""

    anchors: set[str] = field(default_factory=set)
    links: list[str] = field(default_factory=list)


class _Reader(HTMLParser):
    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.page = Page()

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        values = dict(attrs)
        for key in ("id", "name") if tag == "a" else ("id",):
            if values.get(key):
                self.page.anchors.add(str(values[key]))
        wanted = LINKING.get(tag)
        if wanted and values.get(wanted):
            self.page.links.append(str(values[wanted]))


def read_page(text: str) -> Page:
    reader = _Reader()
    reader.feed(text)
    reader.close()
    return reader.page


def broken_links(site: Path) -> list[str]:
    """Every broken link of the site under `site`, as 'page: target (why)'."""
    site = site.resolve()
    pages = {path: read_page(path.read_text(encoding="utf-8", errors="replace"))
             for path in sorted(site.rglob("*.html"))}
    problems = []
    for path, page in pages.items():
        for link in page.links:
            parts = urlsplit(link)
            if parts.scheme or parts.netloc:
                continue                      # leaves the site
            target = path if not parts.path else (path.parent / unquote(parts.path)).resolve()
            where = f"{path.relative_to(site)}: {link}"
            if site not in target.parents and target != site:
                problems.append(f"{where} (outside the site)")
            elif target.is_dir():
                if not (target / "index.html").exists():
                    problems.append(f"{where} (a directory without index.html)")
            elif not target.exists():
                problems.append(f"{where} (no such file)")
            elif parts.fragment and target.suffix == ".html":
                anchors = pages[target].anchors if target in pages else set()
                if unquote(parts.fragment) not in anchors:
                    problems.append(f"{where} (no anchor #{parts.fragment})")
    return problems


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    site = Path(argv[0])
    if not (site / "index.html").exists():
        print(f"{site}: no built site here (no index.html)", file=sys.stderr)
        return 1
    problems = broken_links(site)
    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} broken link(s) in {site}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
