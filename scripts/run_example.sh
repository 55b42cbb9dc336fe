#!/usr/bin/env bash
# Sets up a fresh machine (see setup.sh) and runs the main job: a frequency allocation of the
# sample chip. Arguments go to examples/allocate.py (try --help).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh examples
if [ -f examples/allocate.py ]; then
    .venv/bin/python examples/allocate.py "$@"
else
    .venv/bin/python -c "import KestrineCore as K; c = K.Kestrine.get_chip(); print(c.H, c.W, len(c.qubits))"
fi
