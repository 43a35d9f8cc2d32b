#!/usr/bin/env bash
# Builds the native module (and the C++ tests) incrementally and installs the
# package into the current Python. The build directory persists under build/.
# It says what it builds and prints one line per library, program or module
# as it is linked, with the build's progress; the compiler's full output goes
# to build/build.log, whose end is shown when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."

PY=${PYTHON:-python3}
export PIP_BREAK_SYSTEM_PACKAGES=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore
# ccache keys on relative paths so that clones in other folders share hits.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

mkdir -p build
log=build/build.log
echo "Building dadidazod: the native module _core and the C++ tests, in build/py"
echo "(a first build compiles about 1100 files and takes several minutes; later ones are incremental)"

# Ninja's "[finished/total] Linking ... path/libdz_base.a" lines become
# "[ 12%] built libdz_base.a".
progress() {
  awk '
    match($0, /\[[0-9]+\/[0-9]+\] Linking [A-Za-z+ ]* /) {
      split(substr($0, RSTART + 1), n, /[\/\]]/)
      target = substr($0, RSTART + RLENGTH)
      sub(/.*\//, "", target)
      printf "[%3d%%] built %s\n", (n[2] > 0 ? 100 * n[1] / n[2] : 100), target
      fflush()
    }'
}

start=$SECONDS
if ! "$PY" -m pip install --no-build-isolation --no-deps -v \
  -C build-dir=build/py \
  -C cmake.define.DADIDAZOD_TESTS=ON \
  . 2>&1 | tee "$log" | progress; then
  echo "The build failed; the end of $log:" >&2
  tail -n 60 "$log" >&2
  exit 1
fi
echo "Built and installed dadidazod in $((SECONDS - start)) s."
