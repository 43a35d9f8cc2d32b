#!/bin/sh
# Runs the SQL/JSON path benchmark against a throwaway PostgreSQL 15 server
# on loopback (see bench/json/with_postgres.sh).
#
#   bench/jsonpath/run_jsonpath_bench.sh BUILD_DIR
# BUILD_DIR must have been configured with -DDADIDAZOD_BENCH=ON.
set -eu
BUILD=${1:?usage: run_jsonpath_bench.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
cmake --build "$BUILD" --target jsonpath_bench >/dev/null
exec "$HERE/../json/with_postgres.sh" "$BUILD/bench/jsonpath/jsonpath_bench"
