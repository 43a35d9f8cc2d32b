#!/usr/bin/env bash
# Sets up the machine, builds and installs dadidazod, then runs every test:
# the C++ tests under CTest and the Python tests under pytest.
#   scripts/test.sh             the normal build
#   scripts/test.sh --sanitize  the C++ tests only, under ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
JOBS=$(nproc)

start=$SECONDS
bash scripts/deps.sh
echo "setup: $((SECONDS - start)) s"

if [ "${1:-}" = "--sanitize" ]; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  t=$SECONDS
  cmake -S . -B build/asan -G Ninja -DDADIDAZOD_TESTS=ON -DDADIDAZOD_PYTHON=OFF \
    -DDADIDAZOD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/asan -j "$JOBS"
  echo "build (sanitizers): $((SECONDS - t)) s"
  t=$SECONDS
  ctest --test-dir build/asan --output-on-failure -j "$JOBS"
  echo "ctest (sanitizers): $((SECONDS - t)) s"
  exit 0
fi

t=$SECONDS
bash scripts/build.sh
echo "build: $((SECONDS - t)) s"

t=$SECONDS
ctest --test-dir build/py --output-on-failure -j "$JOBS"
echo "ctest: $((SECONDS - t)) s"

t=$SECONDS
DADIDAZOD_HOOKS_DIR="$PWD/build/py/py_hooks" "$PY" -m pytest -q tests/py
echo "pytest: $((SECONDS - t)) s"
echo "total: $((SECONDS - start)) s"
