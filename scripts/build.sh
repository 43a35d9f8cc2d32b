#!/usr/bin/env bash
# Builds the native module (and the C++ tests) incrementally and installs the
# package into the current Python. The build directory persists under build/.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# ccache keys on relative paths so that clones in other folders share hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

"$PY" -m pip install --no-build-isolation --no-deps -q \
  -C build-dir=build/py \
  -C cmake.define.DADIDAZOD_TESTS=ON \
  .
