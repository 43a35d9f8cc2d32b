#!/bin/sh
# UPDATE and DELETE in one run: ours beside SQLite (the C++ program), then
# the same cases on PostgreSQL 15 and DuckDB.
#
#   bench/dml/run_dml_bench.sh [ROWS] [BUILD_DIR]
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
ROWS=${1:-1000000}
BUILD=${2:-$HERE/../../build/bench}
"$BUILD/bench/dml/dml_bench" "$ROWS"
exec "$HERE/../json/with_postgres.sh" "${PYTHON:-python3}" "$HERE/dml_peers.py" "$ROWS"
