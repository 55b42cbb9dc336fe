#!/usr/bin/env bash
# Sets up a fresh machine (see setup.sh) and runs the main job: a frequency allocation of the
# sample chip by the installed command kestrine-allocate. Arguments go to it (try --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh examples
# Without arguments it is the example run, which replaces its own out/ of an earlier run; given
# arguments, the command refuses to replace a file unless they say --force.
[ $# -gt 0 ] || set -- --force
.venv/bin/kestrine-allocate "$@"
