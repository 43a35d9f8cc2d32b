#!/usr/bin/env bash
# Sets up the machine, builds and installs dadidazod, then runs every test:
# the C++ tests under CTest and the Python tests under pytest, then the C++
# tests of the storage engine and the database core once more under ASan and
# UBSan (a pass bounded to fit the CI time).
#   scripts/test.sh             the normal build and the bounded sanitizer pass
#   scripts/test.sh --sanitize  every C++ test program, under ASan and UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
JOBS=$(nproc)

start=$SECONDS
bash scripts/deps.sh
echo "setup: $((SECONDS - start)) s"

# $1: the test programs to build and run under the sanitizers (empty: all).
sanitizer_pass() {
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  local t=$SECONDS
  cmake -S . -B build/asan -G Ninja -DDADIDAZOD_TESTS=ON -DDADIDAZOD_PYTHON=OFF \
    -DDADIDAZOD_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  local targets=() tests=""
  for name in $1; do
    targets+=(--target "${name}_tests")
    tests="${tests:+$tests|}$name"
  done
  cmake --build build/asan -j "$JOBS" "${targets[@]}"
  echo "build (sanitizers): $((SECONDS - t)) s"
  t=$SECONDS
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" ${tests:+-R "^($tests)\$"}
  echo "ctest (sanitizers): $((SECONDS - t)) s"
}

if [ "${1:-}" = "--sanitize" ]; then
  sanitizer_pass ""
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

sanitizer_pass "storage txn core"
echo "total: $((SECONDS - start)) s"
