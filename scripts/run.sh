#!/usr/bin/env bash
# Sets up the machine, builds and installs dadidazod, then runs the examples:
# SQL over an encrypted file, then agent memory with recall and forgetting.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
"${PYTHON:-python3}" examples/quickstart.py
"${PYTHON:-python3}" examples/memory_quickstart.py
