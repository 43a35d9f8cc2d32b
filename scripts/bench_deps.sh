#!/usr/bin/env bash
# Installs the benchmark peers that come from PyPI, after everything the
# build and the tests need. Benchmarks skip a peer that is missing, so the
# tests never depend on this script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
PY=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# "requirement:module" where the import name differs. sqlcipher3 ships
# SQLCipher 4 in its wheel (sqlcipher3-binary is SQLCipher 3); without a
# wheel it builds against libsqlcipher-dev from deps.sh.
BENCH_PACKAGES=(hnswlib faiss-cpu:faiss sqlite-vec:sqlite_vec duckdb sqlcipher3)
need=()
for p in "${BENCH_PACKAGES[@]}"; do
  req=${p%%:*}
  mod=${p#*:}
  [ "$mod" = "$p" ] && mod=${req//-/_}
  "$PY" -c "import ${mod}" 2>/dev/null || need+=("$req")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "bench deps: pip installing ${need[*]}"
  "$PY" -m pip install -q "${need[@]}"
fi
