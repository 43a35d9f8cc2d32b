#!/usr/bin/env bash
# Sets up the machine, builds and installs dadidazod, then runs the examples:
# SQL over an encrypted file, agent memory with recall and forgetting, then an
# agent run over a scripted model.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
"${PYTHON:-python3}" examples/quickstart.py
"${PYTHON:-python3}" examples/memory_quickstart.py
"${PYTHON:-python3}" examples/agent_quickstart.py
