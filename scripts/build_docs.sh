#!/usr/bin/env bash
# Builds the documentation into docs/_build/html (static HTML that opens offline): sets up this
# checkout with the docs extra (see setup.sh; --no-setup skips that when .venv is ready), runs
# Sphinx with warnings as errors and every cross-reference checked (-W --keep-going -n), which
# executes the tutorial and the pages' code cells, then checks the links between the built pages.
# Usage: bash scripts/build_docs.sh [--no-setup] [more sphinx-build options]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ "${1:-}" = "--no-setup" ]; then
    shift
else
    bash scripts/setup.sh docs
fi
# The pages and the notebook's kernel use this tree's allocator, as the tests do.
export PYTHONPATH="$root/python${PYTHONPATH:+:$PYTHONPATH}"
rm -rf docs/_build/html docs/_build/doctrees docs/_build/jupyter_execute
.venv/bin/python -m sphinx -b html -W --keep-going -n -q -d docs/_build/doctrees "$@" \
    docs docs/_build/html
.venv/bin/python docs/_tools/check_links.py docs/_build/html
echo "Documentation: $root/docs/_build/html/index.html"
