"""A screenshot of the interactive report of the sample chip, for the documentation.

Run after the set-up (bash scripts/setup.sh test examples, which installs Bokeh and Debian's
chromium):
    .venv/bin/python bench/report_screenshot.py [--seed 1] [--png docs/report_sample.png]

It allocates the sample chip (one restart), writes the report into a temporary folder and has
headless Chromium draw it at 1200 x 900."""
from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import kestrine_allocator as KA  # noqa: E402


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--png", default="docs/report_sample.png")
    args = p.parse_args()
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    if browser is None:
        sys.exit("no chromium on this machine: apt-get install chromium")
    result = KA.allocate(KA.sample_chip(), seed=args.seed, workers=1)
    with tempfile.TemporaryDirectory() as folder:
        page = result.to_html(Path(folder) / "report.html")
        subprocess.run([browser, "--headless", "--disable-gpu", "--no-sandbox",
                        "--hide-scrollbars", "--window-size=1200,900",
                        "--virtual-time-budget=5000",
                        f"--screenshot={Path(args.png).resolve()}", page.as_uri()],
                       check=True, capture_output=True, timeout=120)
    print(f"Wrote {args.png}")


if __name__ == "__main__":
    main()
