#!/bin/sh
# Runs the JSON / JSONB benchmark against a throwaway PostgreSQL 15 server on
# loopback (see with_postgres.sh beside this file).
#
#   bench/json/run_json_bench.sh BUILD_DIR
# BUILD_DIR must have been configured with -DDADIDAZOD_BENCH=ON.
set -eu
BUILD=${1:?usage: run_json_bench.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" --target json_bench >/dev/null
exec "$HERE/with_postgres.sh" "$BUILD/bench/json/json_bench"
