#!/usr/bin/env bash
# Sets up the machine, builds and installs dadidazod, then runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
"${PYTHON:-python3}" examples/quickstart.py
